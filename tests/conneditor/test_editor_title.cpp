// The editor's title bar on a real X display with a window manager (the CTest fixture "x11"): the title
// is read from the window's properties over a connection of the test's own, as the window manager
// reads it, and as the window manager passed it on for its title bar (_NET_WM_VISIBLE_NAME).

#include "TConnEditForm.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// A property of a window as the X server holds it; `present` is false where the window has none.
struct Property {
    bool present = false;
    QByteArray type;
    QByteArray value;

    bool operator==(const Property&) const = default;
};

char* toString(const Property& p)
{
    if (!p.present)
        return qstrdup("(none)");
    return QTest::toString(QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(p.type), QString::fromUtf8(p.value)));
}

// The test's own client of the display, as a window manager is one.
class Observer {
public:
    Observer() : c_(xcb_connect(nullptr, nullptr)) {}
    ~Observer() { xcb_disconnect(c_); }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    bool Connected() const { return !xcb_connection_has_error(c_); }

    xcb_atom_t Atom(const char* name) const
    {
        const auto cookie = xcb_intern_atom(c_, 0, uint16_t(qstrlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c_, cookie, nullptr),
                                                                            &std::free);
        return reply ? reply->atom : XCB_ATOM_NONE;
    }

    QByteArray AtomName(xcb_atom_t atom) const
    {
        const auto cookie = xcb_get_atom_name(c_, atom);
        std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> reply(
            xcb_get_atom_name_reply(c_, cookie, nullptr), &std::free);
        if (!reply)
            return {};
        return QByteArray(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
    }

    Property Read(WId window, const char* name) const
    {
        const auto cookie = xcb_get_property(c_, 0, xcb_window_t(window), Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(c_, cookie, nullptr), &std::free);
        Property p;
        if (!reply || reply->type == XCB_ATOM_NONE)
            return p;
        p.present = true;
        p.type = AtomName(reply->type);
        p.value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                             xcb_get_property_value_length(reply.get()));
        return p;
    }

private:
    xcb_connection_t* c_;
};

}  // namespace

class TestEditorTitle : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void titleBarIsEmpty_data();
    void titleBarIsEmpty();
    void givenTitleShowsAsGiven();

private:
    // Runs the editor modally as the program does (Edit), runs `user` while it is shown and managed by
    // the window manager, then closes it.
    void WhileShown(TConnEditForm& form, const std::function<void(TConnEditForm&)>& user);
    // Waits until the window's title as the window manager has it is `expected`, then compares.
    void ExpectTitle(WId window, const QByteArray& expected);

    Observer x_;
    QTemporaryDir folder_;
    QString applicationName_;
};

void TestEditorTitle::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(x_.Connected());
    QVERIFY(folder_.isValid());
    applicationName_ = QCoreApplication::applicationName();
    QVERIFY(!applicationName_.isEmpty());
}

void TestEditorTitle::WhileShown(TConnEditForm& form, const std::function<void(TConnEditForm&)>& user)
{
    bool ran = false;
    QTimer::singleShot(0, &form, [&] {
        ran = true;
        // Managed: the window manager has taken the window and set its state (ICCCM's WM_STATE).
        const bool managed = QTest::qWaitFor([&] { return form.isVisible() && x_.Read(form.winId(), "WM_STATE").present; });
        if (!managed)
            QTest::qFail("The window manager did not take the editor.", __FILE__, __LINE__);
        else
            user(form);
        form.reject();
    });
    form.Edit(QString());
    QVERIFY(ran);
}

void TestEditorTitle::ExpectTitle(WId window, const QByteArray& expected)
{
    const Property name{true, "UTF8_STRING", expected};
    // The comparisons below tell what differs, should it never settle.
    [[maybe_unused]] const bool settled = QTest::qWaitFor([&] {
        const Property visible = x_.Read(window, "_NET_WM_VISIBLE_NAME");
        return x_.Read(window, "_NET_WM_NAME") == name && x_.Read(window, "WM_NAME").value == expected
               && visible.present && visible.value == expected;
    }, 3000);
    QCOMPARE(x_.Read(window, "_NET_WM_NAME"), name);
    // The title for window managers that do not read the extended hints (in Latin-1 or compound text,
    // which for ASCII are the same bytes).
    const Property oldName = x_.Read(window, "WM_NAME");
    QVERIFY(oldName.present);
    QCOMPARE(oldName.value, expected);
    // What the window manager shows in the title bar: openbox says so for every window it frames.
    const Property visible = x_.Read(window, "_NET_WM_VISIBLE_NAME");
    QVERIFY(visible.present);
    QCOMPARE(QString::fromUtf8(visible.value), QString::fromUtf8(expected));
}

void TestEditorTitle::titleBarIsEmpty_data()
{
    QTest::addColumn<QString>("step");
    QTest::newRow("shown") << QString();
    QTest::newRow("the empty title set again") << QStringLiteral("set");
    QTest::newRow("shown a second time") << QStringLiteral("again");
}

// Qt's platform plugin would show the application's name in the title bar of a window with an empty
// title; the editor's stays empty, however it came to be shown, and the application keeps its name.
void TestEditorTitle::titleBarIsEmpty()
{
    QFETCH(QString, step);
    TConnEditForm form;
    form.SetDataLinkFolder(folder_.path());
    if (step == QLatin1String("again"))
        WhileShown(form, [](TConnEditForm&) {});
    WhileShown(form, [&](TConnEditForm& dialog) {
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.windowTitle(), QString());
        if (step == QLatin1String("set")) {
            ExpectTitle(dialog.winId(), {});
            dialog.setWindowTitle(QString());
        }
        ExpectTitle(dialog.winId(), {});
    });
    QCOMPARE(QCoreApplication::applicationName(), applicationName_);
}

// A title that the program gives shows as given, and an empty one after it shows empty again.
void TestEditorTitle::givenTitleShowsAsGiven()
{
    TConnEditForm form;
    form.SetDataLinkFolder(folder_.path());
    WhileShown(form, [&](TConnEditForm& dialog) {
        dialog.setWindowTitle(QStringLiteral("Editor"));
        ExpectTitle(dialog.winId(), "Editor");
        dialog.setWindowTitle(QString());
        ExpectTitle(dialog.winId(), {});
    });
}

int main(int argc, char** argv)
{
    // The display that the fixture started: DISPLAY=... in the file that DBDROP_X11_ENV names.
    QFile env(qEnvironmentVariable("DBDROP_X11_ENV"));
    if (!env.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "No display: DBDROP_X11_ENV names no readable file (scripts/test-servers/x11.sh)\n");
        return 1;
    }
    while (!env.atEnd()) {
        const QByteArray line = env.readLine().trimmed();
        if (line.startsWith("DISPLAY="))
            qputenv("DISPLAY", line.mid(8));
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestEditorTitle test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_editor_title.moc"
