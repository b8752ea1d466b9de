// The main window's database operations: setting up the list connection, reading the list of
// databases, and removing the selected database.

#include "TForm1.h"

#include "AskConfirmation.h"
#include "ConnectionString.h"
#include "Exception.h"
#include "ListBoxItems.h"
#include "Odbc.h"
#include "TADOCommand.h"
#include "TADOConnection.h"
#include "TADODataSet.h"
#include "TConnEditForm.h"
#include "WaitCursor.h"

#include <QLineEdit>
#include <QItemSelectionModel>
#include <QListView>

namespace {

// How many of the sessions that use a database the second question names, at most.
constexpr int kNamedSessions = 3;
// How long a drop waits for other sessions' locks before the program asks whether to end them.
constexpr int kLockWaitSeconds = 2;

// "Databázi X právě používají další připojení (3: 2× app@web01, report@bi02). Mám ...?"
QString InUseQuestion(const QString& name, const std::vector<TServerSession>& sessions)
{
    QStringList who;
    QList<int> count;
    for (const TServerSession& s : sessions) {
        QString one = s.user.isEmpty() ? QStringLiteral("?") : s.user;
        if (!s.host.isEmpty())
            one += QLatin1Char('@') + s.host;
        if (const qsizetype at = who.indexOf(one); at >= 0) {
            ++count[at];
        } else {
            who << one;
            count << 1;
        }
    }
    QStringList shown;
    for (qsizetype i = 0; i < who.size() && i < kNamedSessions; ++i)
        shown << (count[i] > 1 ? QStringLiteral("%1× %2").arg(QString::number(count[i]), who[i]) : who[i]);
    if (who.size() > kNamedSessions)
        shown << QStringLiteral("…");
    return QStringLiteral("Databázi %1 právě používají další připojení (%2: %3). Mám tato připojení ukončit a "
                          "databázi smazat?")
        .arg(name, QString::number(sessions.size()), shown.join(QStringLiteral(", ")));
}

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
    // A connection that a removal closed only to get off the dropped database opens again from
    // its string.
    if (!Conn->Connected() && !Conn->SteppedOff()) {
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
    // The list connection stays open between listings, so a server restart or a session ended on
    // the server is found only here. Opened again from the same string, with no editor, it lists
    // the same server; only when that fails too does the listing fail. A connection opened by this
    // listing, or one that timed out, is not tried again.
    const bool kept = Conn->Connected();
    try {
        ReadCatalogs(List);
    } catch (const EDatabaseError& e) {
        if (!kept || Conn->Connected() || !e.IsLinkLost())
            throw;
        try {
            ReadCatalogs(List);
        } catch (const EDatabaseError& again) {
            throw EDatabaseError(QStringLiteral("Spojení se serverem bylo přerušeno a nové připojení se nezdařilo:\n")
                                     + again.Message(),
                                 again.Diagnostics());
        }
    }
}

void TForm1::ReadCatalogs(QListView& List)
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
        ADOCommand->UseMaster(name);
        // Neither connection of the program may hold the database; the command's cannot leave it
        // where the string reaches no other, and then the server's refusal is the answer.
        if (!ADOCommand->StandsOn(name))
            Conn->StepOff(name);
    }
    if (!DropDatabase(name))
        return;
    LoadDatabaseList(*ListBox1);
}

std::vector<qint64> TForm1::OwnSessions()
{
    if (!Conn->Connected())
        return {};
    return {Conn->SessionId()};
}

bool TForm1::DropDatabase(const QString& name)
{
    const ServerDialect dialect = ADOCommand->Dialect();
    std::vector<TServerSession> others;
    {
        WaitCursor wait;
        // A server that waits for the locks of other sessions would keep the user waiting for the
        // whole command time-out: when others use the database, the drop waits for them briefly.
        int lockWait = 0;
        if (dialect.DropWaitsForLocks()) {
            try {
                if (!ADOCommand->SessionsOn(name, OwnSessions()).empty())
                    lockWait = kLockWaitSeconds;
            } catch (const EDatabaseError&) {
                // Sessions the server does not list make no short wait: the drop waits as always. A
                // connection that failed meanwhile is the removal's failure.
                if (!ADOCommand->HasConnection())
                    throw;
            }
        }
        try {
            ADOCommand->DropDatabase(name, lockWait);
            return true;
        } catch (const EDatabaseError& e) {
            // The server's refusal stands where the program cannot tell whom to end, or must not: a
            // system database, the command's own connection on the database, no session shown.
            if (!dialect.IsDatabaseInUse(e) || dialect.IsSystemDatabase(name) || ADOCommand->StandsOn(name))
                throw;
            try {
                others = ADOCommand->SessionsOn(name, OwnSessions());
            } catch (const Exception&) {
                // What the server could not list is not offered; its refusal is the answer.
            }
            if (others.empty())
                throw;
        }
    }
    if (!AskConfirmation(InUseQuestion(name, others), TDefaultAnswer::No))
        return false;
    WaitCursor wait;
    ADOCommand->EndSessionsAndDrop(name, OwnSessions());
    return true;
}
