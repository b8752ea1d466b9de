#include "TConnBuildForm.h"

#include "Exception.h"
#include "OdbcConnectionString.h"
#include "ui_TConnBuildForm.h"

#include <QMessageBox>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <array>

using namespace ConnEditor;

namespace {

QString FromSqlWChar(const SQLWCHAR* text, qsizetype length)
{
    static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), length);
}

QString Diagnostics(SQLSMALLINT type, SQLHANDLE handle)
{
    QStringList records;
    for (SQLSMALLINT record = 1;; ++record) {
        std::array<SQLWCHAR, 6> state{};
        std::array<SQLWCHAR, 1024> message{};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, record, state.data(), &native, message.data(),
                                            SQLSMALLINT(message.size()), &length);
        if (!SQL_SUCCEEDED(rc))
            break;
        records << QStringLiteral("%1 (%2)").arg(
                       FromSqlWChar(message.data(), std::min<qsizetype>(length, message.size() - 1)),
                       FromSqlWChar(state.data(), 5));
    }
    return records.join(u' ');
}

class TEnvironment {
public:
    TEnvironment()
    {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle_)))
            throw Exception(QStringLiteral("Cannot list the installed ODBC drivers: the ODBC driver manager "
                                           "cannot allocate an environment."));
        const SQLRETURN rc = SQLSetEnvAttr(handle_, SQL_ATTR_ODBC_VERSION,
                                           reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        if (!SQL_SUCCEEDED(rc)) {
            const QString details = Diagnostics(SQL_HANDLE_ENV, handle_);
            SQLFreeHandle(SQL_HANDLE_ENV, handle_);
            throw Exception(QStringLiteral("Cannot list the installed ODBC drivers: %1").arg(details));
        }
    }
    ~TEnvironment() { SQLFreeHandle(SQL_HANDLE_ENV, handle_); }
    TEnvironment(const TEnvironment&) = delete;
    TEnvironment& operator=(const TEnvironment&) = delete;

    SQLHENV Handle() const { return handle_; }

private:
    SQLHENV handle_ = SQL_NULL_HENV;
};

}  // namespace

QStringList ConnEditor::InstalledOdbcDrivers()
{
    TEnvironment environment;
    QStringList drivers;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        std::array<SQLWCHAR, 512> description{};
        std::array<SQLWCHAR, 4096> attributes{};
        SQLSMALLINT descriptionLength = 0;
        SQLSMALLINT attributesLength = 0;
        const SQLRETURN rc = SQLDriversW(environment.Handle(), direction, description.data(),
                                         SQLSMALLINT(description.size()), &descriptionLength, attributes.data(),
                                         SQLSMALLINT(attributes.size()), &attributesLength);
        if (rc == SQL_NO_DATA)
            break;
        if (!SQL_SUCCEEDED(rc))
            throw Exception(QStringLiteral("Cannot list the installed ODBC drivers: %1")
                                .arg(Diagnostics(SQL_HANDLE_ENV, environment.Handle())));
        drivers << FromSqlWChar(description.data(),
                                std::min<qsizetype>(descriptionLength, description.size() - 1));
        direction = SQL_FETCH_NEXT;
    }
    return drivers;
}

TConnBuildForm::TConnBuildForm(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TConnBuildForm>())
{
    ui->setupUi(this);
    connect(ui->OkButton, &QPushButton::clicked, this, &TConnBuildForm::accept);
    connect(ui->CancelButton, &QPushButton::clicked, this, &TConnBuildForm::reject);
}

TConnBuildForm::~TConnBuildForm() = default;

void TConnBuildForm::SetDrivers(const QStringList& drivers)
{
    const QString current = ui->Driver->currentText();
    ui->Driver->clear();
    ui->Driver->addItems(drivers);
    ui->Driver->setCurrentIndex(ui->Driver->findText(current, Qt::MatchFixedString));
}

void TConnBuildForm::SetConnectionString(const QString& text)
{
    const auto fields = SplitOdbcConnectionString(text);
    if (!fields)
        return;
    int driver = ui->Driver->findText(fields->Driver, Qt::MatchFixedString);
    if (driver < 0 && !fields->Driver.isEmpty()) {
        // A driver given by a name that is not registered (e.g. a library path) stays selectable.
        ui->Driver->addItem(fields->Driver);
        driver = ui->Driver->count() - 1;
    }
    ui->Driver->setCurrentIndex(driver);
    ui->Server->setText(fields->Server);
    ui->Port->setText(fields->Port);
    ui->Database->setText(fields->Database);
    ui->User->setText(fields->User);
    ui->Password->setText(fields->Password);
    other_ = fields->Other;
}

QString TConnBuildForm::ConnectionString() const
{
    TOdbcConnectionFields fields;
    fields.Driver = ui->Driver->currentText();
    fields.Server = ui->Server->text().trimmed();
    fields.Port = ui->Port->text().trimmed();
    fields.Database = ui->Database->text();
    fields.User = ui->User->text();
    fields.Password = ui->Password->text();
    fields.Other = other_;
    return BuildOdbcConnectionString(fields);
}

void TConnBuildForm::accept()
{
    if (ui->Driver->currentText().isEmpty()) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("Choose an ODBC driver."));
        ui->Driver->setFocus();
        return;
    }
    const QString port = ui->Port->text().trimmed();
    bool number = false;
    const int value = port.toInt(&number);
    if (!port.isEmpty() && (!number || value < 1 || value > 65535)) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("The port must be a number from 1 to 65535."));
        ui->Port->setFocus();
        ui->Port->selectAll();
        return;
    }
    QDialog::accept();
}
