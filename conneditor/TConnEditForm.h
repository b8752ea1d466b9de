#pragma once
// The connection-string editor: the user either picks a data link file or types (or builds) a connection
// string. Edit() returns "FILE NAME=<path>" for a file, the string itself otherwise.

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class TConnEditForm;
}

// The folder of data link files: unixODBC's file-DSN folder (FileDSNPath in the [ODBC] section of the
// system's odbcinst.ini or of the user's ~/.odbcinst.ini, else ODBCDataSources in the system
// configuration folder; /etc/ODBCDataSources on Debian).
QString DataLinkFolder();

class TConnEditForm : public QDialog {
    Q_OBJECT

public:
    explicit TConnEditForm(QWidget* parent = nullptr);
    ~TConnEditForm() override;

    // Runs the dialog modally, seeded with connectionString. Closed with OK: the chosen connection string,
    // "FILE NAME=" and the chosen file's path, or empty text when no file is given. Closed any other way:
    // connectionString unchanged.
    QString Edit(const QString& connectionString);

    void SetDataLinkFolder(const QString& folder);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void SourceToggled();
    void BrowseClick();
    void BuildClick();
    void HelpClick();

    void LoadDataLinkFiles();
    QString ShownPath(const QString& path) const;
    QString Result() const;

    std::unique_ptr<Ui::TConnEditForm> ui;
    QString folder_;
};
