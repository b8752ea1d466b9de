/*
 * Lets the user edit an ODBC connection string as separate fields. SetConnectionString spreads the
 * text over the widgets and keeps the pairs without a widget in other_; ConnectionString gathers
 * both into a new string. SetDrivers belongs before SetConnectionString, since refilling the list
 * drops a driver that was added only for the given text.
 */
#include "TConnBuildForm.h"

#include "OdbcConnectionString.h"
#include "ui_TConnBuildForm.h"

#include <QMessageBox>

using namespace ConnEditor;

TConnBuildForm::TConnBuildForm(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TConnBuildForm>())
{
    ui->setupUi(this);
    connect(ui->OkButton, &QPushButton::clicked, this, &TConnBuildForm::accept);
    connect(ui->CancelButton, &QPushButton::clicked, this, &TConnBuildForm::reject);
}

// Defined here, where Ui::TConnBuildForm is complete, as the unique_ptr needs that to delete it.
TConnBuildForm::~TConnBuildForm() = default;

void TConnBuildForm::SetDrivers(const QStringList& drivers)
{
    const QString current = ui->Driver->currentText();
    ui->Driver->clear();
    ui->Driver->addItems(drivers);
    // Matches regardless of case; a driver missing from the new list gives -1, which leaves none
    // selected.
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
    // Replaces the earlier pairs, so none carry over from a previous string.
    other_ = fields->Other;
}

QString TConnBuildForm::ConnectionString() const
{
    TOdbcConnectionFields fields;
    fields.Driver = ui->Driver->currentText();
    fields.Server = ui->Server->text().trimmed();
    fields.Port = ui->Port->text().trimmed();
    // Blanks may belong to a database name, login or password, so these are not trimmed.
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
    // An empty port is allowed and leaves Port out of the string. Otherwise 14x3 fails the
    // conversion and 70000 the range; either keeps the dialog open.
    if (!port.isEmpty() && (!number || value < 1 || value > 65535)) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("The port must be a number from 1 to 65535."));
        ui->Port->setFocus();
        ui->Port->selectAll();
        return;
    }
    QDialog::accept();
}
