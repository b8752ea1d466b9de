// The connection-string editor and its builder, driven through their real widgets as a user would:
// modal dialogs are found from a timer and answered with keys and clicks.

#include "ConnStringParser.h"
#include "Odbc.h"
#include "OdbcConnectionString.h"
#include "TConnBuildForm.h"
#include "TConnEditForm.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <optional>

using namespace ConnEditor;
using Pairs = QList<QPair<QString, QString>>;
// QTest's addColumn() takes a type of one's own only once it is declared to the meta-type system,
// as buildString_data() needs. The macro belongs at global scope, so it stands before the
// anonymous namespace.
Q_DECLARE_METATYPE(TOdbcConnectionFields)

namespace {

// The data tables hold the values of these enums in int columns. QTest checks each cell's type
// against its column, which is why the rows write +FileSource and the like: the unary plus turns
// the enumerator into an int.
enum Source { FileSource, StringSource };

// "FILE NAME=" and a file in `folder`, as the editor gives back a name picked from the data link folder:
// with the separators of the platform ('\\' on Windows).
QString InFolder(const QString& folder, const char* name)
{
    return QStringLiteral("FILE NAME=") + QDir::toNativeSeparators(folder + u'/' + QLatin1String(name));
}
enum Switch { NoSwitch, SwitchToFile, SwitchToString };
// The rows expect the first two to accept what the dialog shows, and the other three to give the
// seed back whatever was typed or switched.
enum Close { ByEnter, ByOkButton, ByCancelButton, ByEscape, ByCloseBox };

// Asked anew for each key, because Tab and the dialogs move the focus. Sending keys here and not
// to a named widget makes the tests check the focus order as well.
QWidget* Focused()
{
    return QApplication::focusWidget();
}

// Runs `open`, which shows a modal T (at once or from a timer, as a mnemonic does) and returns once it is
// closed, and lets `user` act on that dialog as soon as it has the keyboard focus. `user` must close it; a
// dialog left open (for instance by a failed check) is rejected, so no test hangs.
template <class T>
void AnswerModal(const std::function<void()>& open, const std::function<void(T&)>& user)
{
    // Taken before open(), while the dialog underneath is still the active modal one. It is null
    // for an outermost dialog, and then the activation step at the end is skipped.
    QWidget* owner = QApplication::activeModalWidget();
    // The two flags tell the failures apart at the end: `answered` false means no dialog of type T
    // turned up, `answered` true with `closed` false means that one did but its steps did not
    // finish.
    bool answered = false;
    bool closed = false;
    QTimer poller;
    // Usually open() blocks in the dialog's own event loop, so this callback runs inside that
    // loop. A modal widget of another type, or one not visible yet, is left for the next tick, 10
    // ms later.
    QObject::connect(&poller, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before the steps run: they spin the event loop themselves, for waits and for
        // nested dialogs, and a further tick would start the same steps a second time.
        poller.stop();
        answered = true;
        // A window may be visible before it is activated. Keys go to the focus widget, so without
        // this wait the first ones could reach the dialog below or no widget at all.
        const bool focused = QTest::qWaitFor([dialog] {
            const QWidget* focus = QApplication::focusWidget();
            return focus && focus->window() == dialog;
        });
        if (!focused)
            QTest::qFail("The dialog did not get the keyboard focus.", __FILE__, __LINE__);
        else
            user(*dialog);
        // The steps may close the dialog through a timer, so it gets one more second before it
        // counts as left open.
        if (dialog->isVisible() && !QTest::qWaitFor([dialog] { return !dialog->isVisible(); }, 1000)) {
            // A failed check returns from `user` early and leaves the dialog open. That first
            // failure is the one worth reading, so no second one is added to it.
            if (!QTest::currentTestFailed())
                QTest::qFail("The dialog was left open.", __FILE__, __LINE__);
            // Ends the dialog's event loop, which lets the blocked open() return.
            dialog->reject();
        }
        closed = true;
    });
    poller.start(10);
    open();
    // Returns at once when open() has blocked until the end. When open() came back before the
    // dialog was shown, as after a mnemonic, this wait runs the event loop in which the poller
    // finds and answers it.
    if (!QTest::qWaitFor([&] { return closed; }, 10000)) {
        poller.stop();
        QTest::qFail(answered ? "The dialog did not close." : "No dialog of the expected kind was shown.",
                     __FILE__, __LINE__);
        return;
    }
    // A window manager hands the activation back to the owner of a closed dialog; the offscreen platform
    // does not, so do it as the user's desktop would.
    if (owner && owner->isVisible() && !owner->isActiveWindow()) {
        // Without the activation the owner's widgets would have no keyboard focus, and the
        // caller's next Focused() could be null.
        owner->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(owner));
    }
}

// Edit() blocks until the dialog is closed, so `result` is filled when AnswerModal() returns.
// QVERIFY and QCOMPARE inside `user` leave just that lambda: the test function itself goes on and
// still compares the result.
QString RunEditor(TConnEditForm& form, const QString& seed, const std::function<void(TConnEditForm&)>& user)
{
    QString result;
    AnswerModal<TConnEditForm>([&] { result = form.Edit(seed); }, user);
    return result;
}

// Finds a widget at any depth below `parent` by object name and type. A missing one ends the whole
// program through qFatal, so callers use the pointer unchecked; renaming a widget in a form means
// changing the name here too.
template <class T>
T* Child(QWidget& parent, const char* name)
{
    T* child = parent.findChild<T*>(QString::fromLatin1(name));
    if (!child)
        qFatal("No child %s", name);
    return child;
}

// Collects the editor's widgets by object name once, when it is built. The form keeps owning them,
// so a pointer taken from a temporary EditorWidgets stays valid for as long as the form lives.
struct EditorWidgets {
    explicit EditorWidgets(QWidget& form)
        : UseDataLinkFile(Child<QRadioButton>(form, "UseDataLinkFile")),
          DataLinkFile(Child<QComboBox>(form, "DataLinkFile")),
          Browse(Child<QPushButton>(form, "Browse")),
          UseConnectionString(Child<QRadioButton>(form, "UseConnectionString")),
          ConnectionString(Child<QLineEdit>(form, "ConnectionString")),
          Build(Child<QPushButton>(form, "Build")),
          Ok(Child<QPushButton>(form, "OkButton")),
          Cancel(Child<QPushButton>(form, "CancelButton")),
          Help(Child<QPushButton>(form, "HelpButton"))
    {
    }
    QRadioButton* UseDataLinkFile;
    QComboBox* DataLinkFile;
    QPushButton* Browse;
    QRadioButton* UseConnectionString;
    QLineEdit* ConnectionString;
    QPushButton* Build;
    QPushButton* Ok;
    QPushButton* Cancel;
    QPushButton* Help;
};

// Checks that `source` is chosen and that only its field and button are enabled.
bool HasSource(const EditorWidgets& w, Source source)
{
    // One flag drives all six comparisons: for FileSource the file radio button, list and Browse
    // must be on and the string radio button, field and Build off, and the other way round for
    // StringSource.
    const bool file = source == FileSource;
    return w.UseDataLinkFile->isChecked() == file && w.UseConnectionString->isChecked() == !file
        && w.DataLinkFile->isEnabled() == file && w.Browse->isEnabled() == file
        && w.ConnectionString->isEnabled() == !file && w.Build->isEnabled() == !file;
}

// Steps through a closed drop-down list with the Down key, as a user does, until `text` is chosen.
bool ChooseWithDownKey(QComboBox* list, const QString& text)
{
    // Allows count() + 1 presses, enough to go from no choice to the last entry: with three
    // entries at most four. Down moves forward, so an entry above the current one is not reached
    // and the result is false.
    for (int i = 0; i <= list->count() && list->currentText() != text; ++i)
        QTest::keyClick(list, Qt::Key_Down);
    return list->currentText() == text;
}

}  // namespace

// QTest runs initTestCase() first and then the other private slots in the order of their
// declaration; a slot ending in _data fills the table for its namesake, which then runs once for
// each row. The tests share two temporary folders, filled in initTestCase(). The expected lists
// name their files exactly, so a test that needs other files makes a folder of its own.
class TestConnEditor : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void contract_data();
    void contract();
    void appearance();
    void groupFrame_data();
    void groupFrame();
    void listsDataLinkFiles();
    void listsFileDsnsOfTheirOwnFolder();
    void missingFolderListsNothing();
    void pickFromList();
    void browse_data();
    void browse();
    void help();

    void build_data();
    void build();
    void buildSeededFromField();
    void buildRejectsBadPort();
    void buildCancelled();

    void quoteValue_data();
    void quoteValue();
    void buildString_data();
    void buildString();
    void parseString_data();
    void parseString();

    void dataLinkFolder();

private:
    // Each QTemporaryDir deletes its folder when the test object is destroyed; the two strings
    // below are just their paths.
    QTemporaryDir folderDir_;
    QTemporaryDir otherDir_;
    QString folder_;
    QString other_;
};

void TestConnEditor::initTestCase()
{
    QVERIFY(folderDir_.isValid());
    QVERIFY(otherDir_.isValid());
    folder_ = folderDir_.path();
    other_ = otherDir_.path();
    // Created out of order and in mixed case on purpose for the list test, which expects a.udl,
    // b.dsn, C.udl. notes.txt must not be listed, for its extension.
    for (const QString& name : {QStringLiteral("b.dsn"), QStringLiteral("a.udl"), QStringLiteral("C.udl"),
                                QStringLiteral("notes.txt")}) {
        QFile file(folder_ + u'/' + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // A folder whose name ends like a data link file: the list has to leave it out.
    QVERIFY(QDir(folder_).mkdir(QStringLiteral("d.udl")));
    QFile outside(other_ + QStringLiteral("/x.udl"));
    QVERIFY(outside.open(QIODevice::WriteOnly));
}

void TestConnEditor::contract_data()
{
    // `seed` is what Edit() is given; `source` and `shown` are what the dialog must display at the
    // start. `switchTo`, `typed` and `closeBy` are the user's steps, in that order, and `expected`
    // is what Edit() must return. An empty `typed` types nothing.
    QTest::addColumn<QString>("seed");
    QTest::addColumn<int>("source");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("switchTo");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("closeBy");
    QTest::addColumn<QString>("expected");

    const QString F = folder_;
    const QString O = other_;
    // Keeps forward slashes on each platform. Rows that cancel expect exactly this text back,
    // while rows that accept expect pickedInFolder, which differs from it where the separator is a
    // backslash.
    const QString inFolder = QStringLiteral("FILE NAME=") + F + QStringLiteral("/a.udl");
    // What the editor makes of a.udl picked from the folder: the folder as the platform writes it.
    const QString pickedInFolder = InFolder(F, "a.udl");
    // Blanks at both ends, a semicolon in braces and a doubled closing brace: the editor must
    // return typed text character for character, neither trimmed nor parsed and rebuilt.
    const QString typed = QStringLiteral("  Driver={FreeTDS};Server=db;PWD={a;b}}c}; ");

    QTest::newRow("empty seed, Enter") << "" << +StringSource << "" << +NoSwitch << "" << +ByEnter << "";
    QTest::newRow("typed string, Enter: unchanged")
        << "" << +StringSource << "" << +NoSwitch << typed << +ByEnter << typed;
    QTest::newRow("string seed, OK") << "DSN=prod" << +StringSource << "DSN=prod" << +NoSwitch << "" << +ByOkButton
                                     << "DSN=prod";
    // The typed "x" alters the field first, so the row shows that Cancel drops the change and does
    // not merely return what the field holds.
    QTest::newRow("string seed, Cancel") << "Driver={PostgreSQL Unicode};Server=h;" << +StringSource
                                         << "Driver={PostgreSQL Unicode};Server=h;" << +NoSwitch << "x"
                                         << +ByCancelButton << "Driver={PostgreSQL Unicode};Server=h;";
    QTest::newRow("string seed, Esc") << "DSN=a" << +StringSource << "DSN=a" << +NoSwitch << "x" << +ByEscape
                                      << "DSN=a";
    QTest::newRow("empty seed, close box") << "" << +StringSource << "" << +NoSwitch << "DSN=typed" << +ByCloseBox
                                           << "";
    QTest::newRow("file seed, Cancel") << inFolder << +FileSource << "a.udl" << +NoSwitch << "" << +ByCancelButton
                                       << inFolder;
    QTest::newRow("file seed, Esc") << inFolder << +FileSource << "a.udl" << +NoSwitch << "x" << +ByEscape
                                    << inFolder;
    QTest::newRow("file seed, close box") << "FILE NAME=" + O + "/x.udl" << +FileSource << O + "/x.udl"
                                          << +NoSwitch << "x" << +ByCloseBox << "FILE NAME=" + O + "/x.udl";
    // The seed's path lies directly in the data link folder, so the list shows the bare a.udl; on
    // Enter the folder is put in front again.
    QTest::newRow("file in folder, Enter") << inFolder << +FileSource << "a.udl" << +NoSwitch << "" << +ByEnter
                                           << pickedInFolder;
    // A file elsewhere keeps its whole path in the field and comes back as it was seeded, with its
    // slashes unconverted.
    QTest::newRow("file outside folder shown whole")
        << "FILE NAME=" + O + "/x.udl" << +FileSource << O + "/x.udl" << +NoSwitch << "" << +ByEnter
        << "FILE NAME=" + O + "/x.udl";
    QTest::newRow("file in a subfolder shown whole")
        << "FILE NAME=" + F + "/sub/y.udl" << +FileSource << F + "/sub/y.udl" << +NoSwitch << "" << +ByOkButton
        << "FILE NAME=" + F + "/sub/y.udl";
    // A relative path has a folder part, so it is no bare name and the data link folder is not put
    // in front of it.
    QTest::newRow("relative path kept") << "FILE NAME=sub/y.udl" << +FileSource << "sub/y.udl" << +NoSwitch << ""
                                        << +ByEnter << "FILE NAME=sub/y.udl";
    QTest::newRow("bare name typed gets the folder")
        << "FILE NAME=" << +FileSource << "" << +NoSwitch << "b.dsn" << +ByEnter << InFolder(F, "b.dsn");
    QTest::newRow("bare name seeded gets the folder")
        << "FILE NAME=a.udl" << +FileSource << "a.udl" << +NoSwitch << "" << +ByOkButton << pickedInFolder;
    // With the file source chosen but no file given, the result is an empty string and not a lone
    // "FILE NAME=".
    QTest::newRow("file source, no file") << "FILE NAME=" << +FileSource << "" << +NoSwitch << "" << +ByEnter << "";
    // The prefix counts in capitals and at the very first character. In this row and the next the
    // seed is taken for a connection string and returned untouched.
    QTest::newRow("lower-case prefix is a string")
        << "file name=" + F + "/a.udl" << +StringSource << "file name=" + F + "/a.udl" << +NoSwitch << ""
        << +ByEnter << "file name=" + F + "/a.udl";
    QTest::newRow("prefix after a blank is a string") << " " + inFolder << +StringSource << " " + inFolder
                                                      << +NoSwitch << "" << +ByEnter << " " + inFolder;
    // The folder holds C.udl, yet the typed c.udl must come back in lower case: the list may not
    // replace the typed name by its own entry.
    QTest::newRow("switch to file, type bare name")
        << "DSN=a" << +StringSource << "DSN=a" << +SwitchToFile << "c.udl" << +ByOkButton << InFolder(F, "c.udl");
    QTest::newRow("switch to file, no file") << "DSN=a" << +StringSource << "DSN=a" << +SwitchToFile << ""
                                             << +ByOkButton << "";
    // After the switch the result comes from the string field alone; a.udl, still the seed's file,
    // plays no part in it.
    QTest::newRow("switch to string, type") << inFolder << +FileSource << "a.udl" << +SwitchToString << "DSN=b"
                                            << +ByEnter << "DSN=b";
    QTest::newRow("switch to string, Esc") << inFolder << +FileSource << "a.udl" << +SwitchToString << "DSN=b"
                                           << +ByEscape << inFolder;
}

// Plays one row of the table: checks how the dialog opens, switches the source if asked, types,
// closes it in the given way and compares what Edit() returned. A check that fails inside the
// lambda ends the steps there, and AnswerModal() then rejects the dialog.
void TestConnEditor::contract()
{
    QFETCH(QString, seed);
    QFETCH(int, source);
    QFETCH(QString, shown);
    QFETCH(int, switchTo);
    QFETCH(QString, typed);
    QFETCH(int, closeBy);
    QFETCH(QString, expected);

    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    const QString result = RunEditor(form, seed, [&](TConnEditForm& dialog) {
        const EditorWidgets w(dialog);
        QVERIFY(HasSource(w, Source(source)));
        QWidget* field = source == FileSource ? static_cast<QWidget*>(w.DataLinkFile) : w.ConnectionString;
        QCOMPARE(source == FileSource ? w.DataLinkFile->currentText() : w.ConnectionString->text(), shown);
        // The field of the chosen source must have the focus from the start, since the typing
        // below goes to whatever has it.
        QVERIFY(field->hasFocus());

        if (switchTo != NoSwitch) {
            const bool toFile = switchTo == SwitchToFile;
            QWidget* radio = toFile ? static_cast<QWidget*>(w.UseDataLinkFile) : w.UseConnectionString;
            // Clicks 8 pixels from the left edge, on the round indicator. The button can be wider
            // than the part of it that reacts, so a click in its middle might miss.
            QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(8, radio->height() / 2));
            QVERIFY(HasSource(w, toFile ? FileSource : StringSource));
            // The click leaves the focus on the radio button; one Tab must lead to the field that
            // it has just enabled.
            QTest::keyClick(Focused(), Qt::Key_Tab);
            QVERIFY((toFile ? static_cast<QWidget*>(w.DataLinkFile) : w.ConnectionString)->hasFocus());
        }
        if (!typed.isEmpty())
            QTest::keyClicks(Focused(), typed);

        switch (Close(closeBy)) {
        case ByEnter: QTest::keyClick(Focused(), Qt::Key_Return); break;
        case ByOkButton: QTest::mouseClick(w.Ok, Qt::LeftButton); break;
        case ByCancelButton: QTest::mouseClick(w.Cancel, Qt::LeftButton); break;
        case ByEscape: QTest::keyClick(Focused(), Qt::Key_Escape); break;
        // Goes through the same close event as the window's close box.
        case ByCloseBox: dialog.close(); break;
        }
        // Each way of closing has to take effect at once; without this check a dialog that closes
        // late would pass, as AnswerModal() waits another second.
        QVERIFY(!dialog.isVisible());
    });
    QCOMPARE(result, expected);
}

void TestConnEditor::appearance()
{
    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    RunEditor(form, QString(), [&](TConnEditForm& dialog) {
        const EditorWidgets w(dialog);
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.windowTitle(), QString());
        // The blanks at both ends belong to the title.
        QCOMPARE(Child<QGroupBox>(dialog, "SourceGroup")->title(), QStringLiteral(" Source of Connection "));
        QCOMPARE(w.UseDataLinkFile->text(), QStringLiteral("Use Data &Link File"));
        QCOMPARE(w.UseConnectionString->text(), QStringLiteral("Use &Connection String"));
        QCOMPARE(w.Browse->text(), QStringLiteral("&Browse..."));
        QCOMPARE(w.Build->text(), QStringLiteral("B&uild..."));
        QCOMPARE(w.Ok->text(), QStringLiteral("OK"));
        QCOMPARE(w.Cancel->text(), QStringLiteral("Cancel"));
        QCOMPARE(w.Help->text(), QStringLiteral("&Help"));
        QVERIFY(w.Ok->isDefault());
        QVERIFY(w.DataLinkFile->isEditable());

        // Fixed frame: the window cannot be resized, not even by the program.
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        const QSize before = dialog.size();
        // With equal minimum and maximum sizes Qt clamps any requested size, so the call must
        // change nothing.
        dialog.resize(before + QSize(200, 100));
        QCOMPARE(dialog.size(), before);

        const QPoint offset = dialog.frameGeometry().center() - dialog.screen()->availableGeometry().center();
        // The Manhattan length adds both distances, so one pixel off in each direction (1 + 1 = 2)
        // passes. Halving odd sizes rounds, which makes an exact match too strict.
        QVERIFY2(offset.manhattanLength() <= 2, "The dialog is not centred on the screen.");
        dialog.reject();
    });
}

void TestConnEditor::groupFrame_data()
{
    QTest::addColumn<int>("pointSize");
    // 0 stands for the form's own font, which the test then leaves alone.
    QTest::newRow("default font") << 0;
    QTest::newRow("large font, a box of many bands") << 40;
}

// The editor paints its group box with a style of its own; the box must look exactly as the
// application's style paints it, at every height.
void TestConnEditor::groupFrame()
{
    QFETCH(int, pointSize);
    TConnEditForm form;
    if (pointSize) {
        QFont font = form.font();
        // Set before the form is shown, so that the layout gives the group box its greater height
        // before the pictures are taken.
        font.setPointSize(pointSize);
        form.setFont(font);
    }
    // Shown without Edit(), hence not through AnswerModal(): the test needs the painted form and
    // no answer from it.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* group = Child<QGroupBox>(form, "SourceGroup");
    // Both pictures would then come from the same style and be equal whatever it paints, so the
    // row is skipped rather than passed.
    if (group->style() == QApplication::style())
        QSKIP("The group box uses the application's style here.");
    const QImage own = group->grab().toImage();
    // The same widget is painted twice with nothing but its style changed, so size, font and
    // contents cannot cause a difference. setStyle() takes no ownership, and the application's
    // style outlives the form.
    group->setStyle(QApplication::style());
    const QImage plain = group->grab().toImage();
    form.hide();
    // Two null images compare equal, so an empty picture has to be ruled out first.
    QVERIFY(own.height() > 0);
    QCOMPARE(own, plain);
}

void TestConnEditor::listsDataLinkFiles()
{
    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    RunEditor(form, QStringLiteral("FILE NAME="), [&](TConnEditForm& dialog) {
        const QComboBox* list = EditorWidgets(dialog).DataLinkFile;
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items << list->itemText(i);
        // The order ignores case: sorted by character code, C.udl would come first. The folder
        // d.udl and the file notes.txt are missing as they should be.
        QCOMPARE(items, (QStringList{"a.udl", "b.dsn", "C.udl"}));
        // Filling the list must not choose its first entry; the seed named no file, so the field
        // stays empty.
        QCOMPARE(list->currentText(), QString());
        dialog.reject();
    });
}

// Where ODBC keeps its file DSNs apart from the data link folder (Windows), its .dsn files follow the
// folder's files with their whole path, and only they: a bare name still means the data link folder.
void TestConnEditor::listsFileDsnsOfTheirOwnFolder()
{
    QTemporaryDir dsnDir;
    QVERIFY(dsnDir.isValid());
    // z.dsn is created before prod.dsn but must be listed after it, and other.udl must not appear,
    // since from this folder .dsn files alone are taken.
    for (const QString& name : {QStringLiteral("z.dsn"), QStringLiteral("prod.dsn"), QStringLiteral("other.udl")}) {
        QFile file(dsnDir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString prod = QDir::toNativeSeparators(dsnDir.filePath(QStringLiteral("prod.dsn")));
    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    form.SetFileDsnFolder(dsnDir.path());
    const QString result = RunEditor(form, QStringLiteral("FILE NAME="), [&](TConnEditForm& dialog) {
        const QComboBox* list = EditorWidgets(dialog).DataLinkFile;
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items << list->itemText(i);
        QCOMPARE(items, (QStringList{"a.udl", "b.dsn", "C.udl", prod,
                                     QDir::toNativeSeparators(dsnDir.filePath(QStringLiteral("z.dsn")))}));
        // From the empty field the four presses pass a.udl, b.dsn and C.udl and stop at prod.dsn,
        // the first entry of the second folder.
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(Focused(), Qt::Key_Down);
        QCOMPARE(list->currentText(), prod);
        QTest::keyClick(Focused(), Qt::Key_Return);
    });
    // The entry is a whole path already, so the data link folder must not be put in front of it.
    QCOMPARE(result, QStringLiteral("FILE NAME=") + prod);
}

void TestConnEditor::missingFolderListsNothing()
{
    TConnEditForm form;
    // The folder is never created. The editor has to open with an empty list and still join a bare
    // name to that path, without asking whether either exists.
    form.SetDataLinkFolder(folder_ + QStringLiteral("/no such folder"));
    const QString result = RunEditor(form, QStringLiteral("FILE NAME="), [&](TConnEditForm& dialog) {
        QCOMPARE(EditorWidgets(dialog).DataLinkFile->count(), 0);
        QTest::keyClicks(Focused(), QStringLiteral("z.udl"));
        QTest::keyClick(Focused(), Qt::Key_Return);
    });
    QCOMPARE(result, InFolder(folder_ + QStringLiteral("/no such folder"), "z.udl"));
}

void TestConnEditor::pickFromList()
{
    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    const QString result = RunEditor(form, QStringLiteral("DSN=a"), [&](TConnEditForm& dialog) {
        const EditorWidgets w(dialog);
        // Alt+L is the mnemonic of "Use Data &Link File". It clicks the button through a timer, so
        // the next line has to wait for the change.
        QTest::keyClick(Focused(), Qt::Key_L, Qt::AltModifier);
        QTRY_VERIFY(HasSource(w, FileSource));
        QTest::keyClick(Focused(), Qt::Key_Tab);
        // The field starts empty: the first press chooses a.udl, the second b.dsn.
        QTest::keyClick(Focused(), Qt::Key_Down);
        QTest::keyClick(Focused(), Qt::Key_Down);
        QCOMPARE(w.DataLinkFile->currentText(), QStringLiteral("b.dsn"));
        QTest::keyClick(Focused(), Qt::Key_Return);
    });
    QCOMPARE(result, InFolder(folder_, "b.dsn"));
}

void TestConnEditor::browse_data()
{
    QTest::addColumn<QString>("seed");
    QTest::addColumn<QString>("picked");  // empty: the file dialog is cancelled
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("expected");

    // As in contract_data(), the seed has forward slashes while the results of accepted dialogs
    // use the platform's separators.
    const QString inFolder = QStringLiteral("FILE NAME=") + folder_ + QStringLiteral("/a.udl");
    const QString outside = QDir::toNativeSeparators(other_ + "/x.udl");
    QTest::newRow("outside the folder") << "FILE NAME=" << other_ + "/x.udl" << outside << "FILE NAME=" + outside;
    QTest::newRow("in the folder") << inFolder << folder_ + "/b.dsn" << "b.dsn" << InFolder(folder_, "b.dsn");
    // A cancelled file dialog leaves a.udl in the field. The row still ends with Enter in the
    // editor, so the folder is written out in the platform's form.
    QTest::newRow("cancelled") << inFolder << "" << "a.udl" << InFolder(folder_, "a.udl");
}

void TestConnEditor::browse()
{
    QFETCH(QString, seed);
    QFETCH(QString, picked);
    QFETCH(QString, shown);
    QFETCH(QString, expected);

    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    const QString result = RunEditor(form, seed, [&](TConnEditForm& dialog) {
        const EditorWidgets w(dialog);
        // Nested: this runs inside the editor's own callback, so the editor is the owner that gets
        // the activation back when the file dialog closes.
        AnswerModal<QFileDialog>([&] { QTest::mouseClick(w.Browse, Qt::LeftButton); },
                                 [&](QFileDialog& files) {
                                     // The file dialog must start in the data link folder. Both
                                     // sides go through QDir, so a difference in spelling alone
                                     // does not fail the check.
                                     QCOMPARE(files.directory().absolutePath(), QDir(folder_).absolutePath());
                                     QVERIFY(files.nameFilters().contains("Data Link Files (*.udl *.dsn)"));
                                     QVERIFY(files.nameFilters().contains("All Files (*)"));
                                     if (picked.isEmpty()) {
                                         QTest::keyClick(Focused(), Qt::Key_Escape);
                                         return;
                                     }
                                     // The whole path is typed into the file name field, which
                                     // must have the focus when the dialog opens.
                                     QTest::keyClicks(Focused(), picked);
                                     QTest::keyClick(Focused(), Qt::Key_Return);
                                 });
        // A failed check in the inner lambda returns from that lambda alone. Without this test the
        // steps below would go on in a wrong state and bury the first failure under others. The
        // builder tests do the same.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(dialog.isVisible());
        QCOMPARE(w.DataLinkFile->currentText(), shown);
        // The focus comes back once the editor is active again, which may take a few events; the
        // Enter below needs it.
        QTRY_VERIFY(w.DataLinkFile->hasFocus());
        QTest::keyClick(Focused(), Qt::Key_Return);
    });
    QCOMPARE(result, expected);
}

void TestConnEditor::help()
{
    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    const QString result = RunEditor(form, QStringLiteral("DSN=x"), [&](TConnEditForm& dialog) {
        AnswerModal<QMessageBox>([&] { QTest::keyClick(Focused(), Qt::Key_H, Qt::AltModifier); },
                                 [&](QMessageBox& box) {
                                     QCOMPARE(box.icon(), QMessageBox::Information);
                                     // Passing `part` as the message makes a failure name the text
                                     // that the help lacks.
                                     for (const char* part : {"Data Link File", "Connection String",
                                                              "Driver={FreeTDS}", "Driver={PostgreSQL Unicode}",
                                                              "Driver={MariaDB Unicode}"})
                                         QVERIFY2(box.text().contains(QLatin1String(part)), part);
                                     QVERIFY(box.text().contains(QDir::toNativeSeparators(folder_)));
                                     QTest::keyClick(Focused(), Qt::Key_Return);
                                 });
        // Help must leave the editor open. It is then closed with Esc, so the seed is the expected
        // result.
        QVERIFY(dialog.isVisible());
        QTest::keyClick(Focused(), Qt::Key_Escape);
    });
    QCOMPARE(result, QStringLiteral("DSN=x"));
}

void TestConnEditor::build_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QStringList>("typed");  // server, port, database, user name, password
    QTest::addColumn<QString>("expected");

    // The semicolon in p;w}d calls for braces, and inside them the closing brace is doubled:
    // {p;w}}d}. The empty database gives no pair at all, and the last two pairs are added for
    // FreeTDS without being typed.
    QTest::newRow("FreeTDS") << "FreeTDS" << QStringList{"db.example.com", "1433", "", "sa", "p;w}d"}
                             << "Driver={FreeTDS};Server=db.example.com;Port=1433;UID=sa;PWD={p;w}}d};"
                                "TDS_Version=7.4;ClientCharset=UTF-8;";
    // The blank inside "my db" needs no braces; the leading one in " secret" does, or a reader
    // would drop it.
    QTest::newRow("PostgreSQL") << "PostgreSQL Unicode"
                                << QStringList{"localhost", "5432", "my db", "postgres", " secret"}
                                << "Driver={PostgreSQL Unicode};Server=localhost;Port=5432;Database=my db;"
                                   "UID=postgres;PWD={ secret};";
    QTest::newRow("MariaDB, server only") << "MariaDB Unicode" << QStringList{"127.0.0.1", "", "", "", ""}
                                          << "Driver={MariaDB Unicode};Server=127.0.0.1;";
}

void TestConnEditor::build()
{
    QFETCH(QString, driver);
    QFETCH(QStringList, typed);
    QFETCH(QString, expected);

    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    const QString result = RunEditor(form, QString(), [&](TConnEditForm& dialog) {
        const EditorWidgets w(dialog);
        // Alt+U is the mnemonic of "B&uild...". The builder may appear after keyClick() has
        // returned, which AnswerModal() allows for.
        AnswerModal<TConnBuildForm>([&] { QTest::keyClick(Focused(), Qt::Key_U, Qt::AltModifier); },
                                    [&](TConnBuildForm& builder) {
                                        auto* drivers = Child<QComboBox>(builder, "Driver");
                                        QStringList listed;
                                        for (int i = 0; i < drivers->count(); ++i)
                                            listed << drivers->itemText(i);
                                        QCOMPARE(listed, InstalledOdbcDrivers());
                                        // These three drivers have to be installed where the test
                                        // runs: a missing one fails the test and does not skip it.
                                        for (const char* name : {"FreeTDS", "PostgreSQL Unicode", "MariaDB Unicode"})
                                            QVERIFY2(listed.contains(QLatin1String(name)), name);

                                        QVERIFY(drivers->hasFocus());
                                        QVERIFY(ChooseWithDownKey(drivers, driver));
                                        // One Tab for each entry, so `typed` must follow the tab
                                        // order and hold all five fields. An empty entry types
                                        // nothing but still uses up its Tab, which keeps the later
                                        // ones in their places.
                                        for (const QString& text : typed) {
                                            QTest::keyClick(Focused(), Qt::Key_Tab);
                                            QTest::keyClicks(Focused(), text);
                                        }
                                        // Five Tabs from the driver list must end in the password
                                        // field. If the focus is elsewhere the cast may give null,
                                        // which the next check catches.
                                        auto* password = qobject_cast<QLineEdit*>(Focused());
                                        QVERIFY(password);
                                        QCOMPARE(password->echoMode(), QLineEdit::Password);
                                        // text() returns what was typed although the field
                                        // displays it masked.
                                        QCOMPARE(password->text(), typed.last());
                                        QTest::keyClick(Focused(), Qt::Key_Return);
                                    });
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(w.ConnectionString->text(), expected);
        QTRY_VERIFY(w.ConnectionString->hasFocus());
        QTest::keyClick(Focused(), Qt::Key_Return);
    });
    QCOMPARE(result, expected);
}

void TestConnEditor::buildSeededFromField()
{
    // Holds what the builder must carry both ways: a blank inside a value, a password in braces
    // and SSLmode, for which the form has no field.
    const QString seed = QStringLiteral(
        "Driver={PostgreSQL Unicode};Server=h;Port=5432;Database=d b;UID=u;PWD={x;y}}};SSLmode=require;");
    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    const QString result = RunEditor(form, seed, [&](TConnEditForm& dialog) {
        const EditorWidgets w(dialog);
        AnswerModal<TConnBuildForm>([&] { QTest::mouseClick(w.Build, Qt::LeftButton); },
                                    [&](TConnBuildForm& builder) {
                                        QCOMPARE(Child<QComboBox>(builder, "Driver")->currentText(),
                                                 QStringLiteral("PostgreSQL Unicode"));
                                        QCOMPARE(Child<QLineEdit>(builder, "Server")->text(), QStringLiteral("h"));
                                        QCOMPARE(Child<QLineEdit>(builder, "Port")->text(), QStringLiteral("5432"));
                                        QCOMPARE(Child<QLineEdit>(builder, "Database")->text(),
                                                 QStringLiteral("d b"));
                                        QCOMPARE(Child<QLineEdit>(builder, "User")->text(), QStringLiteral("u"));
                                        // {x;y}}} is read as follows: the first brace opens, the
                                        // doubled pair stands for one closing brace, the last one
                                        // closes. The value is x;y} and the semicolon does not
                                        // split it.
                                        QCOMPARE(Child<QLineEdit>(builder, "Password")->text(),
                                                 QStringLiteral("x;y}"));
                                        QTest::keyClick(Focused(), Qt::Key_Return);
                                    });
        if (QTest::currentTestFailed())
            return;
        // Accepted without a change, the rebuilt string must equal the seed: same order, braces
        // put back around the password, and SSLmode kept at the end.
        QCOMPARE(w.ConnectionString->text(), seed);
        QTest::keyClick(Focused(), Qt::Key_Return);
    });
    QCOMPARE(result, seed);
}

void TestConnEditor::buildRejectsBadPort()
{
    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    const QString result = RunEditor(form, QString(), [&](TConnEditForm& dialog) {
        const EditorWidgets w(dialog);
        AnswerModal<TConnBuildForm>(
            [&] { QTest::mouseClick(w.Build, Qt::LeftButton); },
            [&](TConnBuildForm& builder) {
                QVERIFY(ChooseWithDownKey(Child<QComboBox>(builder, "Driver"), QStringLiteral("FreeTDS")));
                auto* port = Child<QLineEdit>(builder, "Port");
                // Sent to the port field directly, so the test does not depend on where choosing
                // the driver left the focus. The "x" makes the number invalid.
                QTest::keyClicks(port, QStringLiteral("14x33"));
                // Third level: a message box over the builder over the editor. Each AnswerModal()
                // remembers its own owner, so closing the box gives the activation back to the
                // builder.
                AnswerModal<QMessageBox>([&] { QTest::mouseClick(Child<QPushButton>(builder, "OkButton"),
                                                                 Qt::LeftButton); },
                                         [&](QMessageBox& box) {
                                             QCOMPARE(box.icon(), QMessageBox::Warning);
                                             QVERIFY(box.text().contains(QStringLiteral("port")));
                                             QTest::keyClick(Focused(), Qt::Key_Return);
                                         });
                // The refusal keeps the builder open, with the focus back on the wrong field and
                // its text selected. Were it not selected, the field would now read 14x331433 and
                // Enter would bring the warning up again.
                QVERIFY(builder.isVisible());
                QVERIFY(port->hasFocus());
                QTest::keyClicks(Focused(), QStringLiteral("1433"));  // replaces the selected text
                QTest::keyClick(Focused(), Qt::Key_Return);
            });
        if (QTest::currentTestFailed())
            return;
        QTest::keyClick(Focused(), Qt::Key_Return);
    });
    // The fields that were left empty, among them the server, are absent from the string, while
    // the two FreeTDS pairs are added.
    QCOMPARE(result, QStringLiteral("Driver={FreeTDS};Port=1433;TDS_Version=7.4;ClientCharset=UTF-8;"));
}

void TestConnEditor::buildCancelled()
{
    TConnEditForm form;
    form.SetDataLinkFolder(folder_);
    const QString result = RunEditor(form, QStringLiteral("DSN=keep"), [&](TConnEditForm& dialog) {
        const EditorWidgets w(dialog);
        AnswerModal<TConnBuildForm>([&] { QTest::mouseClick(w.Build, Qt::LeftButton); },
                                    [&](TConnBuildForm& builder) {
                                        // Changes something in the builder first, so that Esc has
                                        // a choice to discard.
                                        QVERIFY(ChooseWithDownKey(Child<QComboBox>(builder, "Driver"),
                                                                  QStringLiteral("MariaDB Unicode")));
                                        QTest::keyClick(Focused(), Qt::Key_Escape);
                                    });
        QCOMPARE(w.ConnectionString->text(), QStringLiteral("DSN=keep"));
        QTest::keyClick(Focused(), Qt::Key_Return);
    });
    QCOMPARE(result, QStringLiteral("DSN=keep"));
}

void TestConnEditor::quoteValue_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("quoted");
    // The rows fix when a value gets braces: for a semicolon, an opening brace at the start, or a
    // blank at either end. Other values stay as they are, even with an equals sign or a brace
    // further in.
    QTest::newRow("plain") << "sa" << "sa";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("inner blank") << "my db" << "my db";
    QTest::newRow("semicolon") << "a;b" << "{a;b}";
    QTest::newRow("opening brace") << "a{b" << "a{b";
    // The leading brace forces quoting: an opening brace, then {a} with its closing brace doubled,
    // then the final one, which gives {{a}}}.
    QTest::newRow("leading opening brace") << "{a}" << "{{a}}}";
    // Without a reason for braces around it the value is expected unchanged; closing braces are
    // doubled just inside a quoted value.
    QTest::newRow("closing brace doubled") << "a}b}" << "a}b}";
    QTest::newRow("equals") << "a=b" << "a=b";
    QTest::newRow("leading blank") << " a" << "{ a}";
    QTest::newRow("trailing blank") << "a " << "{a }";
    QTest::newRow("non-ASCII") << "heslo€ž" << "heslo€ž";
}

void TestConnEditor::quoteValue()
{
    QFETCH(QString, value);
    QFETCH(QString, quoted);
    QCOMPARE(QuoteOdbcValue(value), quoted);
}

void TestConnEditor::buildString_data()
{
    QTest::addColumn<TOdbcConnectionFields>("fields");
    QTest::addColumn<QString>("expected");

    // The initialiser follows the order of the fields: driver, server, port, database, user,
    // password, then the list of other pairs.
    TOdbcConnectionFields all{"MariaDB Unicode", "h", "3306", "db", "root", "pw", {}};
    QTest::newRow("all fields, in order") << all << "Driver={MariaDB Unicode};Server=h;Port=3306;Database=db;"
                                                    "UID=root;PWD=pw;";
    QTest::newRow("driver only") << TOdbcConnectionFields{"PostgreSQL Unicode", {}, {}, {}, {}, {}, {}}
                                 << "Driver={PostgreSQL Unicode};";
    QTest::newRow("nothing") << TOdbcConnectionFields{} << "";
    // In the other rows the driver name gets braces even when it is as simple as X; a name that
    // holds a closing brace is expected bare.
    QTest::newRow("brace in driver name") << TOdbcConnectionFields{"odd}name", {}, {}, {}, {}, {}, {}}
                                          << "Driver=odd}name;";
    // The name is recognised whatever its case but written as it was given.
    QTest::newRow("FreeTDS, any case") << TOdbcConnectionFields{"freetds", "h", {}, {}, {}, {}, {}}
                                       << "Driver={freetds};Server=h;TDS_Version=7.4;ClientCharset=UTF-8;";
    // A driver may be given as the path of its library; the file name is enough to bring the two
    // FreeTDS pairs.
    QTest::newRow("FreeTDS by library name")
        << TOdbcConnectionFields{"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", {}, {}, {}, {}, {}, {}}
        << "Driver={/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so};TDS_Version=7.4;ClientCharset=UTF-8;";
    // The pair supplied here replaces the default TDS_Version although its keyword is in lower
    // case, so the string does not hold the version twice. The default charset is still added,
    // ahead of the supplied pairs.
    QTest::newRow("FreeTDS, own version kept")
        << TOdbcConnectionFields{"FreeTDS", {}, {}, {}, {}, {}, {{"tds_version", "7.3"}}}
        << "Driver={FreeTDS};ClientCharset=UTF-8;tds_version=7.3;";
    QTest::newRow("other pairs after the fields")
        << TOdbcConnectionFields{"X", "h", {}, {}, {}, {}, {{"SSLmode", "require"}, {"Opt", "a;b"}}}
        << "Driver={X};Server=h;SSLmode=require;Opt={a;b};";
    // a}b=c stays bare, while {x begins with an opening brace and so becomes {{x}.
    QTest::newRow("braces only where needed")
        << TOdbcConnectionFields{"X", {}, {}, {}, "u", "a}b=c", {{"Opt", "{x"}}}
        << "Driver={X};UID=u;PWD=a}b=c;Opt={{x};";
}

void TestConnEditor::buildString()
{
    QFETCH(TOdbcConnectionFields, fields);
    QFETCH(QString, expected);
    QCOMPARE(BuildOdbcConnectionString(fields), expected);
}

void TestConnEditor::parseString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<Pairs>("pairs");

    QTest::newRow("empty") << "" << true << Pairs{};
    QTest::newRow("plain pairs, empty ones skipped") << "a=1;;b=2;" << true << Pairs{{"a", "1"}, {"b", "2"}};
    // Inside braces the semicolon is plain text and }} stands for one closing brace, so the value
    // runs on to the single brace after z: x;y};z.
    QTest::newRow("braces with doubled closing brace")
        << "Driver={x;y}};z};Server=h" << true << Pairs{{"Driver", "x;y};z"}, {"Server", "h"}};
    // Blanks are dropped around the keyword, after an unquoted value and on both sides of the
    // braces; the one within "p w" stays.
    QTest::newRow("blanks around the keyword") << " UID =sa ; PWD= {p w} ;" << true
                                               << Pairs{{"UID", "sa"}, {"PWD", "p w"}};
    // The first equals sign separates keyword and value; a later one is part of the value.
    QTest::newRow("equals inside a value") << "a=b=c" << true << Pairs{{"a", "b=c"}};
    // This row and the three after it must be refused. Their empty pair list just fills the
    // column, as parseString() does not compare it for invalid text.
    QTest::newRow("no equals") << "DSN" << false << Pairs{};
    // The opening brace makes the semicolon and UID=x part of the value, and the text ends before
    // any closing brace.
    QTest::newRow("unclosed brace") << "PWD={abc;UID=x" << false << Pairs{};
    QTest::newRow("text after closing brace") << "PWD={a}b;" << false << Pairs{};
    QTest::newRow("empty keyword") << "=x" << false << Pairs{};
}

void TestConnEditor::parseString()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(Pairs, pairs);
    // Tells refused text from text without pairs: "" is valid and leaves an empty list, while a
    // refusal leaves no value at all.
    std::optional<Pairs> parsed;
    try {
        parsed.emplace();
        for (const ConnPair& pair : ParseOdbc(text))
            parsed->append({pair.key, pair.value});
    } catch (const EConnectionString&) {
        // Drops the list again, including any pairs already appended. Other exception types are
        // not caught, so they are not mistaken for refused text.
        parsed.reset();
    }
    QCOMPARE(parsed.has_value(), valid);
    if (valid)
        QCOMPARE(*parsed, pairs);
}

#ifdef _WIN32
void TestConnEditor::dataLinkFolder()
{
    // OLE DB's data link folder under the system's common files, whatever its language calls them.
    const QString common = QDir::toNativeSeparators(qEnvironmentVariable("CommonProgramFiles"));
    QVERIFY(!common.isEmpty());
    QCOMPARE(DataLinkFolder(), common + QStringLiteral("\\System\\OLE DB\\Data Links"));

    // ODBC's file-DSN folder: what the ODBC Data Source Administrator set, else its default.
    QSettings odbc(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\ODBC\\ODBC.INI\\ODBC File DSN"),
                   QSettings::NativeFormat);
    const QVariant set = odbc.value(QStringLiteral("DefaultDSNDir"));
    // The default can be checked just where the machine has no setting of its own.
    if (!set.isValid())
        QCOMPARE(FileDsnFolder(), common + QStringLiteral("\\ODBC\\Data Sources"));
    // A folder set there is taken (where the test may write the machine's settings: under Wine).
    const QString own = QDir::toNativeSeparators(folder_ + QStringLiteral("/Zdroje dat ODBC"));
    odbc.setValue(QStringLiteral("DefaultDSNDir"), own);
    // QSettings may hold a change back; sync() writes it out, after which status() tells whether
    // the write was allowed.
    odbc.sync();
    if (odbc.status() != QSettings::NoError)
        QSKIP("The machine's ODBC settings cannot be written here.");
    // Read first, compared last: a failing QCOMPARE returns at once, so the machine's former
    // setting has to be restored before the comparison.
    const QString taken = FileDsnFolder();
    if (set.isValid())
        odbc.setValue(QStringLiteral("DefaultDSNDir"), set);
    else
        odbc.remove(QStringLiteral("DefaultDSNDir"));
    odbc.sync();
    QCOMPARE(taken, own);
}
#else
void TestConnEditor::dataLinkFolder()
{
    // Whatever unixODBC configuration the test runs under, the folder is the one odbcinst reports.
    QProcess odbcinst;
    odbcinst.start(QStringLiteral("odbcinst"), {QStringLiteral("-j")});
    // Also false when odbcinst cannot be started, so the test needs that tool on the path.
    QVERIFY(odbcinst.waitForFinished(10000));
    QString reported;
    // The line has the form "FILE DATA SOURCES..: /some/folder". section() keeps everything after
    // the first ": ", so a later one within the path would survive.
    for (const QString& line : QString::fromLocal8Bit(odbcinst.readAllStandardOutput()).split(u'\n'))
        if (line.startsWith(QStringLiteral("FILE DATA SOURCES")))
            reported = line.section(QStringLiteral(": "), 1);
    QVERIFY(!reported.isEmpty());
    QCOMPARE(DataLinkFolder(), reported);
    // Where the configuration names the folder itself, odbcinst and the editor both take that one.
    const QString expected = qEnvironmentVariable("DBDROP_EXPECTED_DATA_LINK_FOLDER");
    // The variable is for a run under a prepared configuration; when it is unset or empty this
    // comparison is left out.
    if (!expected.isEmpty())
        QCOMPARE(DataLinkFolder(), expected);
}
#endif

int main(int argc, char** argv)
{
    // Has to happen before the QApplication is made, which loads the platform plugin. A platform
    // set by the caller is kept, so the tests can also run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The file dialog that the tests answer is Qt's own: a platform's native one (Windows's) takes no
    // keys from QTest.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestConnEditor test;
    // Returns the number of failed checks, so the program's exit code is 0 when every test has
    // passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_conneditor.moc"
