#pragma once
// The connection-string editor: the user either picks a data link file or types (or builds) a connection
// string. Edit() returns "FILE NAME=<path>" for a file, the string itself otherwise.

#include "DataLinkFolder.h"

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class TConnEditForm;
}

class TConnEditForm : public QDialog {
    Q_OBJECT

public:
    explicit TConnEditForm(QWidget* parent = nullptr);
    ~TConnEditForm() override;

    // Runs the dialog modally, seeded with connectionString. Closed with OK: the chosen connection string,
    // "FILE NAME=" and the chosen file's path, or empty text when no file is given. Closed any other way:
    // connectionString unchanged.
    QString Edit(const QString& connectionString);

    // The data link folder, and ODBC's file-DSN folder with it (DataLinkFolder.h has the system's ones).
    void SetDataLinkFolder(const QString& folder);
    // ODBC's file-DSN folder alone, where the platform keeps it apart: its .dsn files are listed too.
    void SetFileDsnFolder(const QString& folder);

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
    static bool SameFolder(const QString& a, const QString& b);

    std::unique_ptr<Ui::TConnEditForm> ui;
    QString folder_;
    QString dsnFolder_;
};
