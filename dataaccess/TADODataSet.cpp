#include "TADODataSet.h"

TADODataSet::TADODataSet() = default;
TADODataSet::~TADODataSet() { Close(); }

void TADODataSet::Close() noexcept
{
    statement_.reset();
    row_.clear();
    rowNumber_ = -1;
    eof_ = true;
}

void TADODataSet::OpenOn(std::unique_ptr<OdbcStatement> statement, QStringList fieldNames)
{
    Close();
    statement_ = std::move(statement);
    fieldNames_ = std::move(fieldNames);
    rowNumber_ = -1;
    Fetch();
}

void TADODataSet::Fetch()
{
    row_.assign(size_t(fieldNames_.size()), std::nullopt);
    const SQLRETURN rc = statement_->Check(SQLFetch(statement_->Handle()), "SQLFetch");
    eof_ = rc == SQL_NO_DATA;
    if (!eof_)
        ++rowNumber_;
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

QString TADODataSet::FieldAsString(const QString& fieldName)
{
    qsizetype index = -1;
    // Callers pass the name as the data set spells it, row after row: an exact match is tried first.
    for (qsizetype i = 0; i < fieldNames_.size() && index < 0; ++i)
        if (fieldNames_[i] == fieldName || fieldNames_[i].compare(fieldName, Qt::CaseInsensitive) == 0)
            index = i;
    if (index < 0)
        throw Exception(QStringLiteral("Pole '%1' nebylo nalezeno").arg(fieldName));
    if (!Active() || eof_)
        throw Exception(QStringLiteral("Datová sada je na konci"));
    auto& cell = row_[size_t(index)];
    if (!cell) {
        // ODBC drivers hand out a row's columns in ascending order only.
        for (size_t later = size_t(index) + 1; later < row_.size(); ++later)
            if (row_[later])
                throw Exception(QStringLiteral("Pole '%1' už nelze číst").arg(fieldName));
        try {
            cell = statement_->Connection().GetText(statement_->Handle(), SQLUSMALLINT(index + 1));
        } catch (const EDatabaseError& e) {
            statement_->Connection().Rethrow(e);
        }
    }
    return *cell;
}
