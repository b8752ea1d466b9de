// The main window's database operations: setting up the list connection, reading the list of
// databases, and removing the selected database.

#include "TForm1.h"

#include "AskConfirmation.h"
#include "ConnectionString.h"
#include "Exception.h"
#include "ListBoxItems.h"
#include "TADOCommand.h"
#include "TADOConnection.h"
#include "TADODataSet.h"
#include "TConnEditForm.h"
#include "WaitCursor.h"

#include <QLineEdit>
#include <QItemSelectionModel>
#include <QListView>

namespace {

// The text of the list's selected entry.
QString SelectedEntry(const QListView& list)
{
    const QModelIndexList selected = list.selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        throw EListError(-1);
    return ListBoxItems::Of(list).Item(selected.first().row());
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
    // From its beginning: the driver and the server tell where a removal goes.
    ADOConnEdit->setCursorPosition(0);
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

void TForm1::LoadDatabaseList(QListView& List)
{
    if (!Conn->Connected()) {
        const QString listedFrom = Conn->ConnectionString();
        InitConnection(*Conn);
        // The list must never show the databases of a server other than the one removals go to: a
        // string changed in the editor empties it, so a failed read of the new server leaves nothing.
        if (Conn->ConnectionString() != listedFrom)
            ListBoxItems::Of(List).Clear();
    }
    ReadDatabaseList(List);
}

void TForm1::ReadDatabaseList(QListView& List)
{
    WaitCursor wait;
    auto dataSet = std::make_unique<TADODataSet>();
    Conn->OpenSchema(adSchemaCatalogs, *dataSet);
    dataSet->First();
    ListBoxItems& items = ListBoxItems::Of(List);
    items.Clear();
    ListBoxAppender appender(items);
    while (!dataSet->Eof()) {
        appender.Append(dataSet->FieldText(QStringLiteral("CATALOG_NAME")));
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
    ListBoxItems::Of(*ListBox1).Clear();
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
