#pragma once
// A forward-only data set over an ODBC result: the current row's fields are read by name, as text.
//
// Where the driver allows it, rows come in blocks: the named columns are bound and one SQLFetch brings
// up to kBlockRows rows, which saves a round through the driver manager and the driver for every row
// and every field. A column whose values may be longer than kMaxBoundCharacters, or a driver that
// refuses blocks, is read row by row with SQLGetData.

#include "OdbcConnection.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <memory>
#include <vector>

class TADODataSet {
public:
    static constexpr SQLULEN kBlockRows = 128;
    static constexpr SQLULEN kMaxBoundCharacters = 1024;

    TADODataSet();
    ~TADODataSet();
    TADODataSet(const TADODataSet&) = delete;
    TADODataSet& operator=(const TADODataSet&) = delete;

    bool Active() const noexcept { return statement_ != nullptr; }
    // Stands on the first row. The rowset cannot scroll back: once it has moved past the first
    // row, First() is an error.
    void First();
    bool Eof() const noexcept { return eof_; }
    void Next();
    // The text of a field of the current row; a NULL value gives an empty text.
    QString FieldAsString(const QString& fieldName);
    // The same without a copy: valid until the data set moves on; a NULL value gives a null view.
    QStringView FieldText(const QString& fieldName);
    void Close() noexcept;
    // Whether rows are fetched in blocks (see above).
    bool FetchesBlocks() const noexcept { return blockRows_ > 1; }

    // Takes over an executed statement whose columns carry `fieldNames` (names compare
    // case-insensitively) and moves to its first row.
    void OpenOn(std::unique_ptr<OdbcStatement> statement, QStringList fieldNames);

private:
    void Fetch();
    bool BindBlocks() noexcept;
    void UnbindBlocks() noexcept;
    qsizetype FieldIndex(const QString& fieldName) const;
    // A field of the current row from the block's buffers, or read with SQLGetData.
    QStringView BoundText(qsizetype index, const QString& fieldName);
    QStringView ReadText(qsizetype index, const QString& fieldName);

    std::unique_ptr<OdbcStatement> statement_;
    QStringList fieldNames_;
    // The name of the field asked for last and where it is: callers ask by the same name row after row.
    mutable QString lastFieldName_;
    mutable qsizetype lastFieldIndex_ = -1;
    long long rowNumber_ = -1;
    bool eof_ = true;

    // Row by row: the current row's fields as read so far; the strings are reused from row to row.
    enum class Cell : unsigned char { Unread, Null, Read };
    std::vector<Cell> cells_;
    std::vector<QString> values_;

    // In blocks: a buffer and a length indicator per bound column and row; the rows of the block. The
    // driver writes there during a fetch, so a fetch that is given up (OdbcConnection::Run) keeps them.
    struct Block {
        std::vector<std::vector<char>> buffers;
        std::vector<std::vector<SQLLEN>> indicators;
        std::vector<SQLUSMALLINT> rowStatus;
        SQLULEN rowsInBlock = 0;
    };
    SQLULEN blockRows_ = 1;
    SQLLEN boundBytes_ = 0;  // one value's space in a column's buffer
    SQLSMALLINT boundType_ = SQL_C_WCHAR;
    std::shared_ptr<Block> block_;
    SQLULEN rowInBlock_ = 0;
};
