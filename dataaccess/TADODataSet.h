#pragma once
// A forward-only data set over an ODBC result: the current row's fields are read by name, as text.

#include "OdbcConnection.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class TADODataSet {
public:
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
    void Close() noexcept;

    // Takes over an executed statement whose columns carry `fieldNames` (names compare
    // case-insensitively) and moves to its first row.
    void OpenOn(std::unique_ptr<OdbcStatement> statement, QStringList fieldNames);

private:
    void Fetch();

    std::unique_ptr<OdbcStatement> statement_;
    QStringList fieldNames_;
    std::vector<std::optional<QString>> row_;
    long long rowNumber_ = -1;
    bool eof_ = true;
};
