// The main window's database operations: setting up the list connection, reading the list of
// databases, and removing the selected database.

#include "TForm1.h"

#include "AskConfirmation.h"
#include "ConnectionString.h"
#include "Exception.h"
#include "TADOCommand.h"
#include "TADOConnection.h"
#include "TADODataSet.h"
#include "TConnEditForm.h"
#include "WaitCursor.h"

#include <QLineEdit>
#include <QListWidget>

namespace {

// Appends names to a list in batches; what was read is in the list even when reading fails.
class ListAppender {
public:
    explicit ListAppender(QListWidget& list) : list_(list) { pending_.reserve(kBatch); }
    ~ListAppender() { Flush(); }
    void Append(const QString& name)
    {
        pending_.append(name);
        if (pending_.size() >= kBatch)
            Flush();
    }

private:
    static constexpr qsizetype kBatch = 4096;
    void Flush() noexcept
    {
        if (!pending_.isEmpty())
            list_.addItems(pending_);
        pending_.clear();
    }
    QListWidget& list_;
    QStringList pending_;
};

// The text of the list's selected entry.
QString SelectedEntry(const QListWidget& list)
{
    const QList<QListWidgetItem*> selected = list.selectedItems();
    if (selected.isEmpty())
        throw EListError(-1);
    return selected.first()->text();
}

}  // namespace

QString TForm1::ConnectionText() const
{
    return RestorePasswords(ADOConnEdit->text(), connectionText_);
}

void TForm1::SetConnectionText(const QString& text)
{
    connectionText_ = text;
    ADOConnEdit->setText(MaskPasswords(text));
}

void TForm1::InitConnection(TADOConnection& Connection)
{
    Connection.SetConnected(false);
    {
        auto editor = std::make_unique<TConnEditForm>();
        // The editor sees the text as the box shows it, passwords masked; a mask it hands back
        // stands for the password it replaced.
        const QString result = editor->Edit(ADOConnEdit->text());
        SetConnectionText(RestorePasswords(result, ConnectionText()));
    }
    Connection.SetConnectionString(ConnectionText());
}

void TForm1::LoadDatabaseList(QListWidget& List)
{
    if (!Conn->Connected()) {
        const QString listedFrom = Conn->ConnectionString();
        InitConnection(*Conn);
        // The list must never show the databases of a server other than the one removals go to: a
        // string changed in the editor empties it, so a failed read of the new server leaves nothing.
        if (Conn->ConnectionString() != listedFrom)
            List.clear();
    }
    ReadDatabaseList(List);
}

void TForm1::ReadDatabaseList(QListWidget& List)
{
    WaitCursor wait;
    auto dataSet = std::make_unique<TADODataSet>();
    Conn->OpenSchema(adSchemaCatalogs, *dataSet);
    dataSet->First();
    List.clear();
    ListAppender appender(List);
    while (!dataSet->Eof()) {
        appender.Append(dataSet->FieldAsString(QStringLiteral("CATALOG_NAME")));
        dataSet->Next();
    }
}

bool TForm1::ReloadIfSourceChanged()
{
    const QString text = ConnectionText();
    if (text == Conn->ConnectionString())
        return false;
    // The list must never show the databases of a server other than the one removals go to.
    Conn->Close();
    ListBox1->clear();
    Conn->SetConnectionString(text);
    ReadDatabaseList(*ListBox1);
    return true;
}

void TForm1::ADOConnEditFinished()
{
    SetConnectionText(ConnectionText());
    ReloadIfSourceChanged();
}

void TForm1::Button1Click(QObject* /*Sender*/)
{
    if (ReloadIfSourceChanged())
        return;
    const QString name = SelectedEntry(*ListBox1);
    if (!AskConfirmation(QStringLiteral("Opravdu mám smazat databázi ") + name))
        return;
    {
        WaitCursor wait;
        ADOCommand->SetConnectionString(ConnectionText());
        ADOCommand->UseMaster();
        ADOCommand->SetCommandText(ADOCommand->Dialect().DropDatabaseStatement(name));
        ADOCommand->Execute();
    }
    LoadDatabaseList(*ListBox1);
}
