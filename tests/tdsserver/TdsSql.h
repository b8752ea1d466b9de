#pragma once
// The small part of Transact-SQL the test server understands: USE, DROP DATABASE, CREATE DATABASE,
// SELECT from sys.databases or of a few values, and SET options that it accepts and ignores.

#include "TdsWire.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tds {

struct SelectItem {
    enum Kind { Star, Column, Int, String, Version, Spid, ServerName, DbName } kind = Column;
    std::u16string text; // column name or string value
    int32_t number = 0;
    std::optional<std::u16string> alias;
};

struct Statement {
    enum Kind { Use, DropDatabase, CreateDatabase, Select, Set } kind = Set;
    int line = 1;
    std::vector<std::u16string> names; // USE, DROP DATABASE, CREATE DATABASE
    bool ifExists = false;             // DROP DATABASE IF EXISTS: a missing name is no error
    // SELECT
    std::vector<SelectItem> items;
    std::vector<std::u16string> from; // parts of the table name; empty without FROM
    std::u16string fromText;          // the table name as written, for messages
    std::optional<std::u16string> whereColumn;
    std::u16string whereValue;
    std::optional<std::u16string> orderColumn;
    bool orderDescending = false;
};

struct ParsedBatch {
    std::vector<Statement> statements;
    std::optional<Message> error; // a compile error: nothing of the batch runs
};

ParsedBatch ParseSql(std::u16string_view text);

Message MakeMessage(int32_t number, uint8_t severity, uint8_t state, std::u16string text, int32_t line = 1);

} // namespace tds
