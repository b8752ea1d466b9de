#pragma once
// A small builder for ODBC connection strings: a driver chosen from the installed ones, the server, port,
// database and login.

#include <QDialog>
#include <QStringList>
#include <memory>

namespace Ui {
class TConnBuildForm;
}

namespace ConnEditor {
// Descriptions of the ODBC drivers the driver manager knows (SQLDriversW), in its order.
// Throws Exception when they cannot be listed.
QStringList InstalledOdbcDrivers();
}  // namespace ConnEditor

class TConnBuildForm : public QDialog {
    Q_OBJECT

public:
    explicit TConnBuildForm(QWidget* parent = nullptr);
    ~TConnBuildForm() override;

    void SetDrivers(const QStringList& drivers);
    // Fills the fields from an ODBC connection string; a text that is not one leaves them as they are.
    void SetConnectionString(const QString& text);
    QString ConnectionString() const;

    void accept() override;

private:
    std::unique_ptr<Ui::TConnBuildForm> ui;
    QList<QPair<QString, QString>> other_;
};
