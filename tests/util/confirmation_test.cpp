// The yes/no confirmation box, answered as a user answers it.

#include "AskConfirmation.h"
#include "ModalAnswerer.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <gtest/gtest.h>

TEST(AskConfirmation, OnlyTheYesButtonAnswersYes)
{
    const struct {
        const char* what;
        ModalAnswerer::Action action;
        bool result;
    } cases[] = {
        {"click Ano", ModalAnswerer::Click(QStringLiteral("&Ano")), true},
        {"Enter right after opening", ModalAnswerer::Key(Qt::Key_Return), true},
        {"Alt+A", [](QWidget* box) { QTest::keyClick(box, Qt::Key_A, Qt::AltModifier); }, true},
        {"click Ne", ModalAnswerer::Click(QStringLiteral("&Ne")), false},
        {"Esc", ModalAnswerer::Key(Qt::Key_Escape), false},
        {"Alt+N", [](QWidget* box) { QTest::keyClick(box, Qt::Key_N, Qt::AltModifier); }, false},
        {"close box", ModalAnswerer::CloseBox(), false},
    };
    for (const auto& c : cases) {
        ModalAnswerer answers;
        answers.Then(c.action);
        EXPECT_EQ(AskConfirmation(QStringLiteral("Opravdu mám smazat databázi účetnictví")), c.result) << c.what;
        EXPECT_EQ(answers.Seen().size(), 1u) << c.what;
    }
}

TEST(AskConfirmation, ShowsTheQuestionBoxWithCzechButtons)
{
    ModalAnswerer answers;
    QStringList order;
    QString defaultButton;
    bool centred = false;
    bool modal = false;
    answers.Then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        auto buttons = box->buttons();
        std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
            return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
        });
        for (auto* b : buttons)
            order << b->text();
        defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        if (auto* bb = box->findChild<QDialogButtonBox*>())
            centred = bb->centerButtons();
        modal = box->isModal();
        box->close();
    });
    AskConfirmation(QStringLiteral("Opravdu mám smazat databázi x"));
    ASSERT_EQ(answers.Seen().size(), 1u);
    EXPECT_EQ(answers.Seen()[0].title, QStringLiteral("Potvrzení"));
    EXPECT_EQ(answers.Seen()[0].icon, QMessageBox::Question);
    EXPECT_EQ(answers.Seen()[0].text, QStringLiteral("Opravdu mám smazat databázi x"));
    EXPECT_EQ(order, (QStringList{QStringLiteral("&Ano"), QStringLiteral("&Ne")}));
    EXPECT_EQ(defaultButton, QStringLiteral("&Ano"));
    EXPECT_TRUE(centred);
    EXPECT_TRUE(modal);
}

TEST(AskConfirmation, LongTextWrapsWithinHalfTheScreenAndEmptyTextStillWorks)
{
    QString longText = QStringLiteral("Opravdu mám smazat databázi ");
    for (int i = 0; i < 60; ++i)
        longText += QStringLiteral("slovo ");
    for (const QString& text : {longText, QString()}) {
        ModalAnswerer answers;
        int width = 0;
        int buttons = 0;
        answers.Then([&](QWidget* box) {
            width = box->width();
            buttons = int(qobject_cast<QMessageBox*>(box)->buttons().size());
            QTest::keyClick(box, Qt::Key_Return);
        });
        EXPECT_TRUE(AskConfirmation(text));
        EXPECT_EQ(buttons, 2);
        EXPECT_LE(width, QGuiApplication::primaryScreen()->geometry().width() / 2 + 60);
        EXPECT_GT(width, 0);
    }
}

TEST(AskConfirmation, WithNoAsTheDefaultOnlyTheYesButtonStillAnswersYes)
{
    const struct {
        const char* what;
        ModalAnswerer::Action action;
        bool result;
    } cases[] = {
        {"click Ano", ModalAnswerer::Click(QStringLiteral("&Ano")), true},
        {"Alt+A", [](QWidget* box) { QTest::keyClick(box, Qt::Key_A, Qt::AltModifier); }, true},
        {"Enter right after opening", ModalAnswerer::Key(Qt::Key_Return), false},
        {"keypad Enter", ModalAnswerer::Key(Qt::Key_Enter), false},
        {"space right after opening", ModalAnswerer::Key(Qt::Key_Space), false},
        {"click Ne", ModalAnswerer::Click(QStringLiteral("&Ne")), false},
        {"Esc", ModalAnswerer::Key(Qt::Key_Escape), false},
        {"close box", ModalAnswerer::CloseBox(), false},
    };
    for (const auto& c : cases) {
        ModalAnswerer answers;
        answers.Then(c.action);
        EXPECT_EQ(AskConfirmation(QStringLiteral("Mám ukončit připojení?"), TDefaultAnswer::No), c.result) << c.what;
        ASSERT_EQ(answers.Seen().size(), 1u) << c.what;
        EXPECT_EQ(answers.Seen()[0].title, QStringLiteral("Potvrzení"));
        EXPECT_EQ(answers.Seen()[0].icon, QMessageBox::Question);
        EXPECT_EQ(answers.Seen()[0].buttons, (QStringList{QStringLiteral("&Ano"), QStringLiteral("&Ne")}));
    }
}
