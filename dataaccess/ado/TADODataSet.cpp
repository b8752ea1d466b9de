#include "TADODataSet.h"

#include <algorithm>
#include <iterator>

TADODataSet::TADODataSet() = default;
TADODataSet::~TADODataSet() { Close(); }

void TADODataSet::Close() noexcept
{
    statement_.reset();
    lastFieldName_.clear();
    lastFieldIndex_ = -1;
    cells_.clear();
    values_.clear();
    block_.reset();
    blockRows_ = 1;
    rowInBlock_ = 0;
    rowNumber_ = -1;
    eof_ = true;
}

void TADODataSet::OpenOn(std::unique_ptr<OdbcStatement> statement, QStringList fieldNames)
{
    Close();
    statement_ = std::move(statement);
    fieldNames_ = std::move(fieldNames);
    rowNumber_ = -1;
    cells_.assign(size_t(fieldNames_.size()), Cell::Unread);
    values_.resize(size_t(fieldNames_.size()));
    if (!BindBlocks())
        UnbindBlocks();
    Fetch();
}

bool TADODataSet::BindBlocks() noexcept
{
    const SQLHSTMT st = statement_->Handle();
    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(st, &columns)) || columns < fieldNames_.size() || fieldNames_.isEmpty())
        return false;
    // Room for the longest value the driver declares, in either encoding: up to four bytes a
    // character in UTF-8, up to two UTF-16 units of two bytes; and the driver's closing NUL.
    SQLULEN longest = 0;
    for (SQLUSMALLINT column = 1; column <= SQLUSMALLINT(fieldNames_.size()); ++column) {
        SQLWCHAR name[2];
        SQLSMALLINT nameLength = 0, dataType = 0, decimals = 0, nullable = 0;
        SQLULEN size = 0;
        if (!SQL_SUCCEEDED(SQLDescribeColW(st, column, name, SQLSMALLINT(std::size(name)), &nameLength, &dataType,
                                           &size, &decimals, &nullable)))
            return false;
        // A size of 0 means the driver does not know it.
        if (size == 0 || size > kMaxBoundCharacters)
            return false;
        longest = std::max(longest, size);
    }
    boundType_ = statement_->Connection().TextAsUtf8() ? SQL_C_CHAR : SQL_C_WCHAR;
    boundBytes_ = SQLLEN(longest * 4 + 4);

    if (!SQL_SUCCEEDED(SQLSetStmtAttrW(st, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0)))
        return false;
    if (SQLSetStmtAttrW(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kBlockRows), 0) != SQL_SUCCESS)
        return false;
    SQLULEN granted = 0;
    if (!SQL_SUCCEEDED(SQLGetStmtAttrW(st, SQL_ATTR_ROW_ARRAY_SIZE, &granted, 0, nullptr)) || granted != kBlockRows)
        return false;
    block_ = std::make_shared<Block>();
    Block& block = *block_;
    block.rowStatus.assign(kBlockRows, SQL_ROW_NOROW);
    if (!SQL_SUCCEEDED(SQLSetStmtAttrW(st, SQL_ATTR_ROW_STATUS_PTR, block.rowStatus.data(), 0)) ||
        !SQL_SUCCEEDED(SQLSetStmtAttrW(st, SQL_ATTR_ROWS_FETCHED_PTR, &block.rowsInBlock, 0)))
        return false;
    block.buffers.assign(size_t(fieldNames_.size()), std::vector<char>(size_t(boundBytes_) * kBlockRows));
    block.indicators.assign(size_t(fieldNames_.size()), std::vector<SQLLEN>(kBlockRows, 0));
    for (SQLUSMALLINT column = 1; column <= SQLUSMALLINT(fieldNames_.size()); ++column)
        if (!SQL_SUCCEEDED(SQLBindCol(st, column, boundType_, block.buffers[column - 1].data(), boundBytes_,
                                      block.indicators[column - 1].data())))
            return false;
    blockRows_ = kBlockRows;
    return true;
}

void TADODataSet::UnbindBlocks() noexcept
{
    // Back to one row at a time with nothing bound, as the statement came.
    const SQLHSTMT st = statement_->Handle();
    SQLFreeStmt(st, SQL_UNBIND);
    SQLSetStmtAttrW(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(1)), 0);
    SQLSetStmtAttrW(st, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttrW(st, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    block_.reset();
    blockRows_ = 1;
}

void TADODataSet::Fetch()
{
    if (!FetchesBlocks()) {
        cells_.assign(size_t(fieldNames_.size()), Cell::Unread);
        const SQLRETURN rc = statement_->Check([h = statement_->Handle()] { return SQLFetch(h); }, "SQLFetch");
        eof_ = rc == SQL_NO_DATA;
        if (!eof_)
            ++rowNumber_;
        return;
    }
    for (;;) {
        // The next row of the block, skipping rows the driver marks as not there.
        Block& block = *block_;
        while (++rowInBlock_ < block.rowsInBlock) {
            const SQLUSMALLINT status = block.rowStatus[rowInBlock_];
            if (status == SQL_ROW_ERROR)
                throw Exception(QStringLiteral("Řádek %1 nelze přečíst").arg(rowNumber_ + 2));
            if (status != SQL_ROW_NOROW && status != SQL_ROW_DELETED) {
                ++rowNumber_;
                eof_ = false;
                return;
            }
        }
        block.rowsInBlock = 0;
        const SQLRETURN rc =
            statement_->Check([h = statement_->Handle(), keep = block_] { return SQLFetch(h); }, "SQLFetch");
        if (rc == SQL_NO_DATA) {
            eof_ = true;
            return;
        }
        // A block with no count would end the list early without a word.
        if (block.rowsInBlock == 0 || block.rowsInBlock > blockRows_)
            throw Exception(QStringLiteral("Ovladač neohlásil, kolik řádků načetl"));
        rowInBlock_ = SQLULEN(-1);  // before the block's first row
    }
}

void TADODataSet::First()
{
    if (!Active())
        throw Exception(QStringLiteral("Operace není povolena na zavřené datové sadě"));
    if (rowNumber_ > 0)
        throw Exception(QStringLiteral("Datová sada umí procházet jen dopředu"));
}

void TADODataSet::Next()
{
    if (!Active())
        throw Exception(QStringLiteral("Operace není povolena na zavřené datové sadě"));
    if (!eof_)
        Fetch();
}

qsizetype TADODataSet::FieldIndex(const QString& fieldName) const
{
    // The same text as last time, often the very same string literal: no comparing needed.
    if (lastFieldIndex_ >= 0 && fieldName.constData() == lastFieldName_.constData() &&
        fieldName.size() == lastFieldName_.size())
        return lastFieldIndex_;
    // Callers pass the name as the data set spells it, row after row: an exact match is tried first.
    for (qsizetype i = 0; i < fieldNames_.size(); ++i)
        if (fieldNames_[i] == fieldName || fieldNames_[i].compare(fieldName, Qt::CaseInsensitive) == 0) {
            lastFieldName_ = fieldName;
            lastFieldIndex_ = i;
            return i;
        }
    throw Exception(QStringLiteral("Pole '%1' nebylo nalezeno").arg(fieldName));
}

QString TADODataSet::FieldAsString(const QString& fieldName)
{
    const QStringView text = FieldText(fieldName);
    return text.isNull() ? QString() : text.toString();
}

QStringView TADODataSet::FieldText(const QString& fieldName)
{
    const qsizetype index = FieldIndex(fieldName);
    if (!Active() || eof_)
        throw Exception(QStringLiteral("Datová sada je na konci"));
    return FetchesBlocks() ? BoundText(index, fieldName) : ReadText(index, fieldName);
}

QStringView TADODataSet::BoundText(qsizetype index, const QString& fieldName)
{
    const SQLLEN indicator = block_->indicators[size_t(index)][rowInBlock_];
    if (indicator == SQL_NULL_DATA)
        return {};
    // A value cut short must never pass for the whole: a shortened name is another name.
    if (indicator == SQL_NO_TOTAL || indicator < 0 || indicator >= boundBytes_)
        throw Exception(QStringLiteral("Hodnota pole '%1' je delší, než ovladač ohlásil").arg(fieldName));
    const char* value = block_->buffers[size_t(index)].data() + size_t(boundBytes_) * rowInBlock_;
    if (boundType_ == SQL_C_WCHAR)
        return QStringView(reinterpret_cast<const char16_t*>(value), qsizetype(indicator) / 2);
    // UTF-8: decoded into the field's string, whose storage is reused from row to row.
    QString& decoded = values_[size_t(index)];
    DecodeUtf8Into(QByteArrayView(value, qsizetype(indicator)), decoded);
    return decoded.isNull() ? QStringView(u"") : QStringView(decoded);
}

QStringView TADODataSet::ReadText(qsizetype index, const QString& fieldName)
{
    Cell& cell = cells_[size_t(index)];
    QString& value = values_[size_t(index)];
    if (cell == Cell::Unread) {
        // ODBC drivers hand out a row's columns in ascending order only.
        for (size_t later = size_t(index) + 1; later < cells_.size(); ++later)
            if (cells_[later] != Cell::Unread)
                throw Exception(QStringLiteral("Pole '%1' už nelze číst").arg(fieldName));
        try {
            cell = statement_->Connection().ReadText(statement_->Handle(), SQLUSMALLINT(index + 1), value)
                       ? Cell::Read
                       : Cell::Null;
        } catch (const EDatabaseError& e) {
            value.resize(0);
            statement_->Connection().Rethrow(e);
        }
    }
    if (cell == Cell::Null)
        return {};
    return value.isNull() ? QStringView(u"") : QStringView(value);
}
