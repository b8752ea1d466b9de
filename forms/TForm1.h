#pragma once
// The program's one window: the list of the server's databases, the delete and quit buttons, the
// connection-string box and the two connections behind them.

#include <QWidget>

#include <memory>
#include <vector>

class QLineEdit;
class QListView;
class QPushButton;
class TADOCommand;
class TADOConnection;

namespace Ui {
class TForm1;
}

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

private:
    std::unique_ptr<Ui::TForm1> ui_;

public:
    QListView* ListBox1;
    TADOConnection* Conn;
    QPushButton* Button1;
    QLineEdit* ADOConnEdit;
    QPushButton* Button2;
    TADOCommand* ADOCommand;

    void FormCreate(QObject* Sender);
    void InitConnection(TADOConnection& Connection);
    void Button2Click(QObject* Sender);
    void Button1Click(QObject* Sender);

    // The connection string as the program uses it: the box's text with any password that the box
    // shows masked put back.
    QString ConnectionText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void LoadDatabaseList(QListView& List);
    // Steps of the listing after the connection has been set up: the query and the walk. A list
    // connection that was open and is found broken is opened once more from its string.
    void ReadDatabaseList(QListView& List);
    void ReadCatalogs(QListView& List);
    // Shows `text` in the box with its passwords masked, keeping the real text.
    void SetConnectionText(const QString& text);
    void ADOConnEditFinished();
    // When the box no longer names the server the list came from, the list is read anew from the
    // box's text; true when that happened.
    bool ReloadIfSourceChanged();
    void ApplyDpiScaling();
    // The drop of the confirmed database; when other sessions use it, the question whether to end
    // them. False when the user answered no.
    bool DropDatabase(const QString& name);
    // The program's own sessions on the server, besides the command's.
    std::vector<qint64> OwnSessions();

    QString connectionText_;  // the box's text with real passwords
    bool shownOnce_ = false;
};

extern TForm1* Form1;
