#include "TdsSql.h"

#include "TdsText.h"

#include <algorithm>
#include <iterator>

namespace tds {

Message MakeMessage(int32_t number, uint8_t severity, uint8_t state, std::u16string text, int32_t line)
{
    Message m;
    m.number = number;
    m.severity = severity;
    m.state = state;
    m.text = std::move(text);
    m.line = line;
    return m;
}

namespace {

constexpr size_t kMaxIdentifier = 128;

struct SqlToken {
    enum Kind { Word, Delimited, String, Number, Variable, Symbol, End } kind = End;
    std::u16string text; // identifier or string without quotes, symbol, number digits
    int line = 1;
};

struct SyntaxError {
    Message message;
};

bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v' || c == 0xA0 ||
           c == 0xFEFF;
}

bool IsWordStart(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u'#' || (c >= 0x80 && !IsSpace(c));
}

bool IsWordPart(char16_t c)
{
    return IsWordStart(c) || (c >= u'0' && c <= u'9') || c == u'@' || c == u'$';
}

std::vector<SqlToken> Lex(std::u16string_view s)
{
    std::vector<SqlToken> tokens;
    int line = 1;
    size_t i = 0;
    auto unclosed = [&](std::u16string_view rest) {
        throw SyntaxError{MakeMessage(105, 15, 1,
                                      u"Unclosed quotation mark after the character string '" + std::u16string(rest) +
                                          u"'.",
                                      line)};
    };
    while (i < s.size()) {
        const char16_t c = s[i];
        if (IsSpace(c)) {
            if (c == u'\n')
                ++line;
            ++i;
            continue;
        }
        if (c == u'-' && i + 1 < s.size() && s[i + 1] == u'-') {
            while (i < s.size() && s[i] != u'\n')
                ++i;
            continue;
        }
        if (c == u'/' && i + 1 < s.size() && s[i + 1] == u'*') {
            int depth = 0;
            do {
                if (i + 1 < s.size() && s[i] == u'/' && s[i + 1] == u'*') {
                    ++depth;
                    i += 2;
                } else if (i + 1 < s.size() && s[i] == u'*' && s[i + 1] == u'/') {
                    --depth;
                    i += 2;
                } else {
                    if (s[i] == u'\n')
                        ++line;
                    ++i;
                }
            } while (depth > 0 && i < s.size());
            if (depth > 0)
                throw SyntaxError{MakeMessage(113, 15, 1, u"Missing end comment mark '*/'.", line)};
            continue;
        }
        SqlToken t;
        t.line = line;
        if (c == u'[' || c == u'"' || c == u'\'' ||
            ((c == u'N' || c == u'n') && i + 1 < s.size() && s[i + 1] == u'\'')) {
            if (c == u'N' || c == u'n')
                ++i;
            const char16_t open = s[i];
            const char16_t close = open == u'[' ? u']' : open;
            t.kind = open == u'\'' ? SqlToken::String : SqlToken::Delimited;
            size_t j = i + 1;
            for (;;) {
                if (j >= s.size())
                    unclosed(s.substr(i + 1));
                if (s[j] == close) {
                    if (j + 1 < s.size() && s[j + 1] == close) {
                        t.text += close;
                        j += 2;
                        continue;
                    }
                    break;
                }
                if (s[j] == u'\n')
                    ++line;
                t.text += s[j++];
            }
            i = j + 1;
        } else if (c == u'@') {
            size_t j = i + 1;
            while (j < s.size() && IsWordPart(s[j]))
                ++j;
            t.kind = SqlToken::Variable;
            t.text = std::u16string(s.substr(i, j - i));
            i = j;
        } else if (IsWordStart(c)) {
            size_t j = i;
            while (j < s.size() && IsWordPart(s[j]))
                ++j;
            t.kind = SqlToken::Word;
            t.text = std::u16string(s.substr(i, j - i));
            i = j;
        } else if (c >= u'0' && c <= u'9') {
            size_t j = i;
            while (j < s.size() && ((s[j] >= u'0' && s[j] <= u'9') || s[j] == u'.'))
                ++j;
            t.kind = SqlToken::Number;
            t.text = std::u16string(s.substr(i, j - i));
            i = j;
        } else {
            t.kind = SqlToken::Symbol;
            t.text = std::u16string(1, c);
            ++i;
        }
        tokens.push_back(std::move(t));
    }
    SqlToken end;
    end.line = line;
    tokens.push_back(end);
    return tokens;
}

constexpr std::u16string_view kReserved[] = {
    u"add", u"all", u"alter", u"and", u"any", u"as", u"asc", u"authorization", u"backup", u"begin", u"between",
    u"break", u"browse", u"bulk", u"by", u"cascade", u"case", u"check", u"checkpoint", u"close", u"clustered",
    u"coalesce", u"collate", u"column", u"commit", u"compute", u"constraint", u"contains", u"containstable",
    u"continue", u"convert", u"create", u"cross", u"current", u"current_date", u"current_time",
    u"current_timestamp", u"current_user", u"cursor", u"database", u"dbcc", u"deallocate", u"declare",
    u"default", u"delete", u"deny", u"desc", u"disk", u"distinct", u"distributed", u"double", u"drop", u"dump",
    u"else", u"end", u"errlvl", u"escape", u"except", u"exec", u"execute", u"exists", u"exit", u"external",
    u"fetch", u"file", u"fillfactor", u"for", u"foreign", u"freetext", u"freetexttable", u"from", u"full",
    u"function", u"goto", u"grant", u"group", u"having", u"holdlock", u"identity", u"identity_insert",
    u"identitycol", u"if", u"in", u"index", u"inner", u"insert", u"intersect", u"into", u"is", u"join", u"key",
    u"kill", u"left", u"like", u"lineno", u"load", u"merge", u"national", u"nocheck", u"nonclustered", u"not",
    u"null", u"nullif", u"of", u"off", u"offsets", u"on", u"open", u"opendatasource", u"openquery",
    u"openrowset", u"openxml", u"option", u"or", u"order", u"outer", u"over", u"percent", u"pivot", u"plan",
    u"precision", u"primary", u"print", u"proc", u"procedure", u"public", u"raiserror", u"read", u"readtext",
    u"reconfigure", u"references", u"replication", u"restore", u"restrict", u"return", u"revert", u"revoke",
    u"right", u"rollback", u"rowcount", u"rowguidcol", u"rule", u"save", u"schema", u"securityaudit", u"select",
    u"semantickeyphrasetable", u"semanticsimilaritydetailstable", u"semanticsimilaritytable", u"session_user",
    u"set", u"setuser", u"shutdown", u"some", u"statistics", u"system_user", u"table", u"tablesample",
    u"textsize", u"then", u"to", u"top", u"tran", u"transaction", u"trigger", u"truncate", u"try_convert",
    u"tsequal", u"union", u"unique", u"unpivot", u"update", u"updatetext", u"use", u"user", u"values",
    u"varying", u"view", u"waitfor", u"when", u"where", u"while", u"with", u"within", u"writetext",
};

bool IsReserved(std::u16string_view word)
{
    const std::u16string folded = Folded(word);
    return std::find(std::begin(kReserved), std::end(kReserved), folded) != std::end(kReserved);
}

constexpr std::u16string_view kSetOptions[] = {
    u"ansi_defaults", u"ansi_null_dflt_off", u"ansi_null_dflt_on", u"ansi_nulls", u"ansi_padding",
    u"ansi_warnings", u"arithabort", u"arithignore", u"concat_null_yields_null", u"context_info",
    u"cursor_close_on_commit", u"datefirst", u"dateformat", u"deadlock_priority", u"fips_flagger", u"fmtonly",
    u"forceplan", u"implicit_transactions", u"language", u"lock_timeout", u"nocount", u"noexec",
    u"numeric_roundabort", u"offsets", u"parseonly", u"query_governor_cost_limit", u"quoted_identifier",
    u"remote_proc_transactions", u"rowcount", u"showplan_all", u"showplan_text", u"showplan_xml",
    u"statistics", u"textsize", u"transaction", u"xact_abort", u"no_browsetable", u"ansi_null_dflt",
    u"nocount_on", u"language_id", u"lock_escalation",
};

class Parser {
public:
    explicit Parser(std::vector<SqlToken> tokens) : tokens_(std::move(tokens)) {}

    std::vector<Statement> Batch()
    {
        std::vector<Statement> out;
        for (;;) {
            while (IsSymbol(u";"))
                Next();
            if (Peek().kind == SqlToken::End)
                break;
            out.push_back(StatementAt());
            const SqlToken& t = Peek();
            if (!(t.kind == SqlToken::End || IsSymbol(u";") || StartsStatement(t)))
                Fail(t);
        }
        return out;
    }

private:
    const SqlToken& Peek(size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }

    const SqlToken& Next()
    {
        const SqlToken& t = Peek();
        if (pos_ < tokens_.size() - 1)
            ++pos_;
        last_ = &t;
        return t;
    }

    bool IsSymbol(std::u16string_view s, size_t ahead = 0) const
    {
        return Peek(ahead).kind == SqlToken::Symbol && Peek(ahead).text == s;
    }

    bool IsKeyword(std::u16string_view folded, size_t ahead = 0) const
    {
        return Peek(ahead).kind == SqlToken::Word && Folded(Peek(ahead).text) == folded;
    }

    static bool StartsStatement(const SqlToken& t)
    {
        if (t.kind != SqlToken::Word)
            return false;
        const std::u16string w = Folded(t.text);
        return w == u"use" || w == u"drop" || w == u"create" || w == u"select" || w == u"set" || w == u"kill" ||
               w == u"if";
    }

    [[noreturn]] void Fail(const SqlToken& at) const
    {
        // At the end of the text SQL Server names the last token it read.
        const SqlToken& t = at.kind == SqlToken::End && last_ ? *last_ : at;
        throw SyntaxError{MakeMessage(102, 15, 1, u"Incorrect syntax near '" + t.text + u"'.", t.line)};
    }

    void Expect(std::u16string_view folded)
    {
        if (!IsKeyword(folded))
            Fail(Peek());
        Next();
    }

    std::u16string Identifier()
    {
        const SqlToken& t = Peek();
        if (t.kind == SqlToken::Delimited || (t.kind == SqlToken::Word && !IsReserved(t.text))) {
            if (t.text.size() > kMaxIdentifier)
                throw SyntaxError{MakeMessage(103, 15, 4,
                                              u"The identifier that starts with '" + t.text.substr(0, kMaxIdentifier) +
                                                  u"' is too long. Maximum length is 128.",
                                              t.line)};
            if (t.kind == SqlToken::Delimited && t.text.empty())
                throw SyntaxError{MakeMessage(
                    1038, 15, 4,
                    u"An object or column name is missing or empty. For SELECT INTO statements, verify each column "
                    u"has a name. For other statements, look for empty alias names. Aliases defined as \"\" or [] "
                    u"are not allowed. Change the alias to a valid name.",
                    t.line)};
            return Next().text;
        }
        Fail(t);
    }

    Statement StatementAt()
    {
        const SqlToken& first = Next();
        Statement st;
        st.line = first.line;
        if (first.kind != SqlToken::Word)
            Fail(first);
        const std::u16string keyword = Folded(first.text);
        if (keyword == u"use") {
            st.kind = Statement::Use;
            st.names.push_back(Identifier());
        } else if (keyword == u"drop") {
            Expect(u"database");
            st.kind = Statement::DropDatabase;
            if (IsKeyword(u"if") && IsKeyword(u"exists", 1)) {
                Next();
                Next();
                st.ifExists = true;
            }
            st.names.push_back(Identifier());
            while (IsSymbol(u",")) {
                Next();
                st.names.push_back(Identifier());
            }
        } else if (keyword == u"create") {
            Expect(u"database");
            st.kind = Statement::CreateDatabase;
            st.names.push_back(Identifier());
        } else if (keyword == u"select") {
            st.kind = Statement::Select;
            Select(st);
        } else if (keyword == u"set") {
            st.kind = Statement::Set;
            Set();
        } else if (keyword == u"kill") {
            st.kind = Statement::Kill;
            const SqlToken& id = Peek();
            if (id.kind != SqlToken::Number)
                Fail(id);
            st.sessionId = Integer(Next());
        } else if (keyword == u"if") {
            // Only IF EXISTS (SELECT ...) <statement>.
            st.kind = Statement::If;
            Expect(u"exists");
            if (!IsSymbol(u"("))
                Fail(Peek());
            Next();
            if (!IsKeyword(u"select"))
                Fail(Peek());
            st.exists.push_back(StatementAt());
            if (!IsSymbol(u")"))
                Fail(Peek());
            Next();
            if (!StartsStatement(Peek()))
                Fail(Peek());
            st.then.push_back(StatementAt());
        } else {
            Fail(first);
        }
        return st;
    }

    void Select(Statement& st)
    {
        do {
            if (!st.items.empty())
                Next(); // the comma
            st.items.push_back(SelectItemAt());
        } while (IsSymbol(u","));
        if (IsKeyword(u"from")) {
            Next();
            TableName(st);
        }
        if (IsKeyword(u"where")) {
            do {
                Next(); // WHERE or AND
                st.where.push_back(ConditionAt());
            } while (IsKeyword(u"and"));
        }
        if (IsKeyword(u"order")) {
            Next();
            Expect(u"by");
            st.orderColumn = Identifier();
            if (IsKeyword(u"asc") || IsKeyword(u"desc"))
                st.orderDescending = Folded(Next().text) == u"desc";
        }
    }

    // Digits of a number token as an integer; anything else is a syntax error.
    int64_t Integer(const SqlToken& n) const
    {
        int64_t value = 0;
        for (char16_t c : n.text) {
            if (c < u'0' || c > u'9' || value > 2147483647LL)
                Fail(n);
            value = value * 10 + (c - u'0');
        }
        return value;
    }

    bool IsDbIdCall() const
    {
        return Peek().kind == SqlToken::Word && Folded(Peek().text) == u"db_id" && IsSymbol(u"(", 1) &&
               Peek(2).kind == SqlToken::String && IsSymbol(u")", 3);
    }

    std::u16string DbIdArgument()
    {
        Next();
        Next();
        std::u16string name = Next().text;
        Next();
        return name;
    }

    Condition ConditionAt()
    {
        Condition c;
        c.column = Identifier();
        const SqlToken& op = Peek();
        if (op.kind != SqlToken::Symbol)
            Fail(op);
        const std::u16string first = Next().text;
        const std::u16string second = Peek().kind == SqlToken::Symbol ? Peek().text : u"";
        if (first == u"=") {
            c.op = Condition::Eq;
        } else if (first == u"<" && second == u">") {
            Next();
            c.op = Condition::Ne;
        } else if (first == u"!" && second == u"=") {
            Next();
            c.op = Condition::Ne;
        } else if ((first == u"<" || first == u">") && second == u"=") {
            Next();
            c.op = first == u"<" ? Condition::Le : Condition::Ge;
        } else if (first == u"<" || first == u">") {
            c.op = first == u"<" ? Condition::Lt : Condition::Gt;
        } else {
            Fail(*last_);
        }
        const SqlToken& v = Peek();
        if (v.kind == SqlToken::Number || (IsSymbol(u"-") && Peek(1).kind == SqlToken::Number)) {
            const bool negative = IsSymbol(u"-");
            if (negative)
                Next();
            c.value.kind = Operand::Number;
            c.value.number = negative ? -Integer(Next()) : Integer(Next());
        } else if (v.kind == SqlToken::String) {
            c.value.kind = Operand::String;
            c.value.text = Next().text;
        } else if (v.kind == SqlToken::Variable && Folded(v.text) == u"@@spid") {
            Next();
            c.value.kind = Operand::Spid;
        } else if (IsDbIdCall()) {
            c.value.kind = Operand::DbId;
            c.value.text = DbIdArgument();
        } else {
            Fail(v);
        }
        return c;
    }

    // INT, NVARCHAR(n), VARCHAR(n), NVARCHAR(MAX), SYSNAME
    void CastType(SelectItem::Cast& cast, int& length)
    {
        const SqlToken& type = Peek();
        if (type.kind != SqlToken::Word)
            Fail(type);
        const std::u16string name = Folded(type.text);
        Next();
        if (name == u"int") {
            cast = SelectItem::Cast::Int;
            return;
        }
        if (name == u"sysname") {
            cast = SelectItem::Cast::Text;
            length = 128;
            return;
        }
        if (name != u"nvarchar" && name != u"varchar" && name != u"nchar" && name != u"char")
            throw SyntaxError{MakeMessage(243, 16, 2, u"Type " + type.text + u" is not a defined system type.", type.line)};
        cast = SelectItem::Cast::Text;
        length = 30;
        if (IsSymbol(u"(")) {
            Next();
            if (IsKeyword(u"max")) {
                Next();
                length = 4000;
            } else if (Peek().kind == SqlToken::Number) {
                length = static_cast<int>(std::clamp<int64_t>(Integer(Next()), 1, 4000));
            } else {
                Fail(Peek());
            }
            if (!IsSymbol(u")"))
                Fail(Peek());
            Next();
        }
    }

    SelectItem SelectItemAt(bool withAlias = true)
    {
        SelectItem item;
        const SqlToken& t = Peek();
        if (IsSymbol(u"*")) {
            Next();
            item.kind = SelectItem::Star;
            return item;
        }
        if (t.kind == SqlToken::Number || (IsSymbol(u"-") && Peek(1).kind == SqlToken::Number)) {
            const bool negative = IsSymbol(u"-");
            if (negative)
                Next();
            const SqlToken& n = Next();
            long long value = 0;
            for (char16_t c : n.text) {
                if (c < u'0' || c > u'9' || value > 2147483648LL)
                    Fail(n);
                value = value * 10 + (c - u'0');
            }
            value = negative ? -value : value;
            if (value > 2147483647LL || value < -2147483648LL)
                Fail(n);
            item.kind = SelectItem::Int;
            item.number = static_cast<int32_t>(value);
        } else if (t.kind == SqlToken::String) {
            item.kind = SelectItem::String;
            item.text = Next().text;
        } else if (t.kind == SqlToken::Variable) {
            const std::u16string v = Folded(Next().text);
            if (v == u"@@version")
                item.kind = SelectItem::Version;
            else if (v == u"@@spid")
                item.kind = SelectItem::Spid;
            else if (v == u"@@servername")
                item.kind = SelectItem::ServerName;
            else if (v.rfind(u"@@", 0) == 0)
                Fail(*last_);
            else
                throw SyntaxError{
                    MakeMessage(137, 15, 2, u"Must declare the scalar variable \"" + last_->text + u"\".", t.line)};
        } else if (t.kind == SqlToken::Word && Folded(t.text) == u"db_name" && IsSymbol(u"(", 1) && IsSymbol(u")", 2)) {
            Next();
            Next();
            Next();
            item.kind = SelectItem::DbName;
        } else if (IsDbIdCall()) {
            item.kind = SelectItem::DbId;
            item.text = DbIdArgument();
        } else if (t.kind == SqlToken::Word && (Folded(t.text) == u"suser_name" || Folded(t.text) == u"suser_sname") &&
                   IsSymbol(u"(", 1) && IsSymbol(u")", 2)) {
            Next();
            Next();
            Next();
            item.kind = SelectItem::LoginName;
        } else if (IsKeyword(u"system_user")) {
            Next();
            item.kind = SelectItem::LoginName;
        } else if (t.kind == SqlToken::Word && Folded(t.text) == u"serverproperty" && IsSymbol(u"(", 1) &&
                   Peek(2).kind == SqlToken::String && IsSymbol(u")", 3)) {
            Next();
            Next();
            item.kind = SelectItem::ServerProperty;
            item.text = Next().text;
            Next();
        } else if ((IsKeyword(u"cast") || IsKeyword(u"convert")) && IsSymbol(u"(", 1)) {
            // CAST(value AS type) and CONVERT(type, value) of one value.
            const bool convert = IsKeyword(u"convert");
            Next();
            Next();
            SelectItem::Cast cast = SelectItem::Cast::None;
            int length = 30;
            if (convert) {
                CastType(cast, length);
                if (!IsSymbol(u","))
                    Fail(Peek());
                Next();
            }
            const SqlToken& valueAt = Peek();
            SelectItem inner = SelectItemAt(false);
            if (inner.kind == SelectItem::Star || inner.cast != SelectItem::Cast::None)
                Fail(valueAt);
            if (!convert) {
                Expect(u"as");
                CastType(cast, length);
            }
            if (!IsSymbol(u")"))
                Fail(Peek());
            Next();
            item = inner;
            item.cast = cast;
            item.castLength = length;
        } else {
            item.kind = SelectItem::Column;
            item.text = Identifier();
        }
        if (!withAlias)
            return item;
        if (IsKeyword(u"as")) {
            Next();
            if (Peek().kind == SqlToken::String)
                item.alias = Next().text;
            else
                item.alias = Identifier();
        } else if (Peek().kind == SqlToken::Delimited || (Peek().kind == SqlToken::Word && !IsReserved(Peek().text))) {
            item.alias = Identifier();
        }
        return item;
    }

    void TableName(Statement& st)
    {
        // [database.][schema.]table, where "master..sysdatabases" leaves the schema out.
        st.from.push_back(Identifier());
        st.fromText = st.from.back();
        while (IsSymbol(u".") && st.from.size() < 4) {
            Next();
            st.fromText += u".";
            if (IsSymbol(u".")) {
                st.from.push_back(u"");
                continue;
            }
            st.from.push_back(Identifier());
            st.fromText += st.from.back();
        }
    }

    void Set()
    {
        const SqlToken& option = Peek();
        if (option.kind == SqlToken::Variable)
            throw SyntaxError{MakeMessage(137, 15, 1, u"Must declare the scalar variable \"" + option.text + u"\".",
                                          option.line)};
        if (option.kind != SqlToken::Word)
            Fail(option);
        if (IsKeyword(u"transaction")) {
            Next();
            Expect(u"isolation");
            Expect(u"level");
            if (IsKeyword(u"read")) {
                Next();
                if (!IsKeyword(u"committed") && !IsKeyword(u"uncommitted"))
                    Fail(Peek());
                Next();
            } else if (IsKeyword(u"repeatable")) {
                Next();
                Expect(u"read");
            } else if (IsKeyword(u"snapshot") || IsKeyword(u"serializable")) {
                Next();
            } else {
                Fail(Peek());
            }
            return;
        }
        for (;;) {
            const SqlToken& name = Peek();
            if (name.kind != SqlToken::Word)
                Fail(name);
            const std::u16string folded = Folded(name.text);
            if (std::find(std::begin(kSetOptions), std::end(kSetOptions), folded) == std::end(kSetOptions))
                throw SyntaxError{
                    MakeMessage(195, 15, 5, u"'" + name.text + u"' is not a recognized SET option.", name.line)};
            Next();
            if (folded == u"statistics") {
                if (Peek().kind != SqlToken::Word)
                    Fail(Peek());
                Next();
            }
            if (!IsSymbol(u","))
                break;
            Next();
        }
        const SqlToken& value = Peek();
        if (IsSymbol(u"-") && Peek(1).kind == SqlToken::Number) {
            Next();
            Next();
        } else if (value.kind == SqlToken::Word || value.kind == SqlToken::Number || value.kind == SqlToken::String ||
                   value.kind == SqlToken::Delimited) {
            Next();
        } else {
            Fail(value);
        }
    }

    std::vector<SqlToken> tokens_;
    size_t pos_ = 0;
    const SqlToken* last_ = nullptr;
};

} // namespace

ParsedBatch ParseSql(std::u16string_view text)
{
    ParsedBatch result;
    try {
        Parser parser(Lex(text));
        result.statements = parser.Batch();
    } catch (const SyntaxError& e) {
        result.statements.clear();
        result.error = e.message;
    }
    return result;
}

} // namespace tds
