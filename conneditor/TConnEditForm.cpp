#include "TConnEditForm.h"

#include "DataLinkFolder.h"
#include "TConnBuildForm.h"
#include "ui_TConnEditForm.h"

#include "EmptyTitle.h"
#include "Exception.h"
#include "Odbc.h"

#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QProxyStyle>
#include <QScreen>
#include <QShowEvent>
#include <QStyleFactory>

#include <exception>

namespace {

const QString FileNamePrefix = QStringLiteral("FILE NAME=");

QString HelpText()
{
    return QStringLiteral(
        "Choose where the connection comes from.\n\n"
        "Use Data Link File: pick a data link file (*.udl, *.dsn) from the data link folder, or find one "
        "elsewhere with Browse. A file picked by its name alone is taken from the data link folder:\n"
        "%1\n\n"
        "Use Connection String: type an ODBC connection string, or put one together with Build. Examples:\n\n"
        "SQL Server (FreeTDS):\n"
        "Driver={FreeTDS};Server=dbhost;Port=1433;UID=sa;PWD=secret;TDS_Version=7.4;ClientCharset=UTF-8;\n\n"
        "PostgreSQL:\n"
        "Driver={PostgreSQL Unicode};Server=dbhost;Port=5432;Database=postgres;UID=postgres;PWD=secret;\n\n"
        "MariaDB:\n"
        "Driver={MariaDB Unicode};Server=dbhost;Port=3306;UID=root;PWD=secret;\n\n"
        "Values that contain ;, begin with { or begin or end with a blank are written in braces, with } "
        "doubled: PWD={a;b}}c};");
}

// Fusion draws a group box's frame by stretching an image over the whole box. Qt's raster engine
// hands any fill of 96 rows or more to its thread pool and waits for it, so the editor's frame, the
// first thing the program paints, would start threads and wait for them before the editor shows.
// This style draws the frame as Fusion does, in bands of fewer rows; every pixel lies in one band,
// so the frame looks the same.
class TBandedFrameStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        // Bands are cut at whole device pixels; under a scaling transform the frame is drawn whole.
        if (element != PE_FrameGroupBox || painter->deviceTransform().type() > QTransform::TxTranslate) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        constexpr int kBandRows = 64;
        constexpr int kAnyWidth = 1 << 20;
        const QRect area = widget ? widget->rect() : option->rect;
        for (int top = area.top(); top <= area.bottom(); top += kBandRows) {
            painter->save();
            painter->setClipRect(QRect(-kAnyWidth / 2, top, kAnyWidth, kBandRows), Qt::IntersectClip);
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            painter->restore();
        }
    }
};

}  // namespace

TConnEditForm::TConnEditForm(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TConnEditForm>()), folder_(DataLinkFolder()), dsnFolder_(FileDsnFolder())
{
    ui->setupUi(this);
    // File names differ by case on this platform; a case-blind completer would turn "c.udl" into "C.udl".
    ui->DataLinkFile->completer()->setCaseSensitivity(Qt::CaseSensitive);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                   | Qt::MSWindowsFixedSizeDialogHint);
    // The title is empty, and so is the title bar: not the application's name in its place.
    KeepTitleBarEmpty(*this);
    if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) == 0) {
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("fusion"))) {
            auto* style = new TBandedFrameStyle(fusion);
            style->setParent(this);
            ui->SourceGroup->setStyle(style);
        }
    }

    connect(ui->UseDataLinkFile, &QRadioButton::toggled, this, &TConnEditForm::SourceToggled);
    connect(ui->UseConnectionString, &QRadioButton::toggled, this, &TConnEditForm::SourceToggled);
    connect(ui->Browse, &QPushButton::clicked, this, &TConnEditForm::BrowseClick);
    connect(ui->Build, &QPushButton::clicked, this, &TConnEditForm::BuildClick);
    connect(ui->OkButton, &QPushButton::clicked, this, &TConnEditForm::accept);
    connect(ui->CancelButton, &QPushButton::clicked, this, &TConnEditForm::reject);
    connect(ui->HelpButton, &QPushButton::clicked, this, &TConnEditForm::HelpClick);
}

TConnEditForm::~TConnEditForm() = default;

void TConnEditForm::SetDataLinkFolder(const QString& folder)
{
    folder_ = folder;
    dsnFolder_ = folder;
}

void TConnEditForm::SetFileDsnFolder(const QString& folder)
{
    dsnFolder_ = folder;
}

bool TConnEditForm::SameFolder(const QString& a, const QString& b)
{
    // Windows (the platform whose separator is '\') does not tell file names apart by case.
    return QDir::cleanPath(a).compare(QDir::cleanPath(b), QDir::separator() == u'\\' ? Qt::CaseInsensitive
                                                                                       : Qt::CaseSensitive) == 0;
}

QString TConnEditForm::Edit(const QString& connectionString)
{
    LoadDataLinkFiles();

    const bool isFile = connectionString.startsWith(FileNamePrefix, Qt::CaseSensitive);
    if (isFile) {
        ui->UseDataLinkFile->setChecked(true);
        ui->DataLinkFile->setEditText(ShownPath(connectionString.sliced(FileNamePrefix.size())));
        ui->ConnectionString->clear();
    } else {
        ui->UseConnectionString->setChecked(true);
        ui->DataLinkFile->setEditText(QString());
        ui->ConnectionString->setText(connectionString);
    }
    SourceToggled();
    if (isFile)
        ui->DataLinkFile->setFocus();
    else
        ui->ConnectionString->setFocus();

    if (exec() != QDialog::Accepted)
        return connectionString;
    return Result();
}

void TConnEditForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Centred on the screen, not on the parent window; by now the size is final.
    if (!event->spontaneous()) {
        if (const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
}

void TConnEditForm::LoadDataLinkFiles()
{
    // A missing or unreadable folder simply lists nothing.
    const QStringList files = QDir(folder_).entryList({QStringLiteral("*.udl"), QStringLiteral("*.dsn")},
                                                      QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase);
    ui->DataLinkFile->clear();
    ui->DataLinkFile->addItems(files);
    // Where ODBC keeps its file DSNs elsewhere (Windows), they follow with their whole path: a bare name
    // always means the data link folder.
    if (!dsnFolder_.isEmpty() && !SameFolder(dsnFolder_, folder_)) {
        const QDir dsns(dsnFolder_);
        for (const QString& name : dsns.entryList({QStringLiteral("*.dsn")}, QDir::Files | QDir::Readable,
                                                  QDir::Name | QDir::IgnoreCase))
            ui->DataLinkFile->addItem(QDir::toNativeSeparators(dsns.filePath(name)));
    }
    ui->DataLinkFile->setCurrentIndex(-1);
}

QString TConnEditForm::ShownPath(const QString& path) const
{
    const QFileInfo file(path);
    if (!folder_.isEmpty() && file.fileName() != path && SameFolder(file.path(), folder_))
        return file.fileName();
    return path;
}

QString TConnEditForm::Result() const
{
    if (ui->UseConnectionString->isChecked())
        return ui->ConnectionString->text();

    const QString file = ui->DataLinkFile->currentText();
    if (file.trimmed().isEmpty())
        return QString();
    if (QFileInfo(file).fileName() != file)
        return FileNamePrefix + file;
    // A bare name lies in the data link folder. Windows writes the separator as '\'.
    QString folder = QDir::toNativeSeparators(folder_);
    if (!folder.endsWith(QDir::separator()))
        folder += QDir::separator();
    return FileNamePrefix + folder + file;
}

void TConnEditForm::SourceToggled()
{
    const bool file = ui->UseDataLinkFile->isChecked();
    ui->DataLinkFile->setEnabled(file);
    ui->Browse->setEnabled(file);
    ui->ConnectionString->setEnabled(!file);
    ui->Build->setEnabled(!file);
}

void TConnEditForm::BrowseClick()
{
    try {
        const QString path = QFileDialog::getOpenFileName(
            this, QStringLiteral("Select Data Link File"), folder_,
            QStringLiteral("Data Link Files (*.udl *.dsn);;All Files (*)"));
        if (!path.isEmpty())
            ui->DataLinkFile->setEditText(ShownPath(QDir::toNativeSeparators(path)));
        ui->DataLinkFile->setFocus();
    } catch (const Exception& e) {
        QMessageBox::critical(this, QStringLiteral("Error"), e.Message());
    } catch (const std::exception& e) {
        QMessageBox::critical(this, QStringLiteral("Error"), QString::fromLocal8Bit(e.what()));
    }
}

void TConnEditForm::BuildClick()
{
    try {
        TConnBuildForm builder(this);
        try {
            builder.SetDrivers(InstalledOdbcDrivers());
        } catch (const Exception& e) {
            QMessageBox::critical(this, QStringLiteral("Error"), e.Message());
        }
        builder.SetConnectionString(ui->ConnectionString->text());
        if (builder.exec() == QDialog::Accepted)
            ui->ConnectionString->setText(builder.ConnectionString());
        ui->ConnectionString->setFocus();
    } catch (const Exception& e) {
        QMessageBox::critical(this, QStringLiteral("Error"), e.Message());
    } catch (const std::exception& e) {
        QMessageBox::critical(this, QStringLiteral("Error"), QString::fromLocal8Bit(e.what()));
    }
}

void TConnEditForm::HelpClick()
{
    QString folders = QDir::toNativeSeparators(folder_);
    if (!dsnFolder_.isEmpty() && !SameFolder(dsnFolder_, folder_))
        folders += QStringLiteral("\nODBC file DSNs (*.dsn) are listed from:\n") + QDir::toNativeSeparators(dsnFolder_);
    QMessageBox::information(this, QStringLiteral("Help"), HelpText().arg(folders));
}
