#pragma once
// The small part of Transact-SQL the test server understands: USE, DROP DATABASE, CREATE DATABASE, KILL,
// IF EXISTS (SELECT ...) followed by a statement, SELECT from the catalog and session views or of a few
// values, and SET options that it accepts and ignores.

#include "TdsWire.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tds {

struct SelectItem {
    // LoginName: SUSER_NAME(), SUSER_SNAME(), SYSTEM_USER
    enum Kind { Star, Column, Int, String, Version, Spid, ServerName, DbName, DbId, LoginName, ServerProperty } kind = Column;
    std::u16string text; // column name, string value, the argument of DB_ID() or SERVERPROPERTY()
    int32_t number = 0;
    std::optional<std::u16string> alias;
    // CAST(... AS INT | NVARCHAR(n) | VARCHAR(n) | SYSNAME), CONVERT(type, ...)
    enum class Cast { None, Int, Text } cast = Cast::None;
    int castLength = 30; // of a text cast, in characters
};

// The right-hand side of a WHERE condition.
struct Operand {
    enum Kind { Number, String, DbId, Spid } kind = Number;
    int64_t number = 0;
    std::u16string text; // a string, the argument of DB_ID()
};

// column op value; the conditions of a WHERE are joined by AND.
struct Condition {
    enum Op { Eq, Ne, Lt, Le, Gt, Ge };
    std::u16string column;
    Op op = Eq;
    Operand value;
};

struct Statement {
    enum Kind { Use, DropDatabase, CreateDatabase, Select, Set, Kill, If } kind = Set;
    int line = 1;
    std::vector<std::u16string> names; // USE, DROP DATABASE, CREATE DATABASE
    bool ifExists = false;             // DROP DATABASE IF EXISTS: a missing name is no error
    // SELECT
    std::vector<SelectItem> items;
    std::vector<std::u16string> from; // parts of the table name; empty without FROM
    std::u16string fromText;          // the table name as written, for messages
    std::vector<Condition> where;
    std::optional<std::u16string> orderColumn;
    bool orderDescending = false;
    // KILL
    int64_t sessionId = 0;
    // IF EXISTS (exists[0]) then[0]
    std::vector<Statement> exists;
    std::vector<Statement> then;
};

struct ParsedBatch {
    std::vector<Statement> statements;
    std::optional<Message> error; // a compile error: nothing of the batch runs
};

ParsedBatch ParseSql(std::u16string_view text);

Message MakeMessage(int32_t number, uint8_t severity, uint8_t state, std::u16string text, int32_t line = 1);

} // namespace tds
