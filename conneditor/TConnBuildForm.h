#pragma once
// A small builder for ODBC connection strings: a driver chosen from the installed ones, the server, port,
// database and login.

#include <QDialog>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

namespace Ui {
class TConnBuildForm;
}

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
    std::vector<std::pair<QString, QString>> other_;
};
