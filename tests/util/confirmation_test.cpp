// The yes/no confirmation box, answered as a user answers it.

#include "AskConfirmation.h"
#include "ModalAnswerer.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <gtest/gtest.h>

// Each round makes a fresh ModalAnswerer, queues one action with Then() and only afterwards calls
// AskConfirmation, because that call does not return until the box has been answered. The first
// test runs a table of answers against both default buttons and checks the returned bool. The
// second inspects the box from inside the queued action, while it is still open, and the third
// measures it there for a long and an empty question.
TEST(AskConfirmation, OnlyTheYesButtonAnswersYesAndEnterChoosesTheDefault)
{
    using enum TDefaultAnswer;
    // The rows that matter most come in pairs: Return gives true when the default is Yes and false
    // when it is No, while Alt+A gives true with either, since the "&" in "&Ano" makes A its
    // shortcut.
    const struct {
        const char* what;
        TDefaultAnswer defaultAnswer;
        ModalAnswerer::Action action;
        bool result;
    } cases[] = {
        {"click Ano", Yes, ModalAnswerer::Click(QStringLiteral("&Ano")), true},
        {"Enter right after opening", Yes, ModalAnswerer::Key(Qt::Key_Return), true},
        {"Alt+A", Yes, [](QWidget* box) { QTest::keyClick(box, Qt::Key_A, Qt::AltModifier); }, true},
        {"click Ne", Yes, ModalAnswerer::Click(QStringLiteral("&Ne")), false},
        {"Esc", Yes, ModalAnswerer::Key(Qt::Key_Escape), false},
        {"Alt+N", Yes, [](QWidget* box) { QTest::keyClick(box, Qt::Key_N, Qt::AltModifier); }, false},
        {"close box", Yes, ModalAnswerer::CloseBox(), false},
        // The second question of a removal: no is the default.
        {"no default: click Ano", No, ModalAnswerer::Click(QStringLiteral("&Ano")), true},
        {"no default: Alt+A", No, [](QWidget* box) { QTest::keyClick(box, Qt::Key_A, Qt::AltModifier); }, true},
        {"no default: Enter right after opening", No, ModalAnswerer::Key(Qt::Key_Return), false},
        {"no default: keypad Enter", No, ModalAnswerer::Key(Qt::Key_Enter), false},
        {"no default: space right after opening", No, ModalAnswerer::Key(Qt::Key_Space), false},
        {"no default: click Ne", No, ModalAnswerer::Click(QStringLiteral("&Ne")), false},
        {"no default: Esc", No, ModalAnswerer::Key(Qt::Key_Escape), false},
        {"no default: close box", No, ModalAnswerer::CloseBox(), false},
    };
    for (const auto& c : cases) {
        ModalAnswerer answers;
        answers.Then(c.action);
        EXPECT_EQ(AskConfirmation(QStringLiteral("Opravdu mám smazat databázi účetnictví"), c.defaultAnswer), c.result)
            << c.what;
        // Guards the index below: with no recorded box, Seen()[0] would read past the end. A
        // failure here ends the whole test, so later rows do not run.
        ASSERT_EQ(answers.Seen().size(), 1u) << c.what;
        EXPECT_EQ(answers.Seen()[0].defaultButton, c.defaultAnswer == Yes ? QStringLiteral("&Ano") : QStringLiteral("&Ne"))
            << c.what;
    }
}

TEST(AskConfirmation, ShowsTheQuestionBoxWithCzechButtons)
{
    for (const TDefaultAnswer defaultAnswer : {TDefaultAnswer::Yes, TDefaultAnswer::No}) {
        ModalAnswerer answers;
        QStringList order;
        QString defaultButton;
        bool centred = false;
        bool modal = false;
        // Capturing by reference works because the action runs inside the AskConfirmation call
        // below, while these locals are still alive.
        answers.Then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            auto buttons = box->buttons();
            // Sorts by the left edge on the screen, since the order of buttons() need not be the
            // order the user sees.
            std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
                return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
            });
            for (auto* b : buttons)
                order << b->text();
            // Without a default button the string stays empty, so the comparison after the call
            // fails instead of a null pointer being read.
            defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            if (auto* bb = box->findChild<QDialogButtonBox*>())
                centred = bb->centerButtons();
            modal = box->isModal();
            box->close();
        });
        AskConfirmation(QStringLiteral("Opravdu mám smazat databázi x"), defaultAnswer);
        ASSERT_EQ(answers.Seen().size(), 1u);
        EXPECT_EQ(answers.Seen()[0].title, QStringLiteral("Potvrzení"));
        EXPECT_EQ(answers.Seen()[0].icon, QMessageBox::Question);
        EXPECT_EQ(answers.Seen()[0].text, QStringLiteral("Opravdu mám smazat databázi x"));
        EXPECT_EQ(order, (QStringList{QStringLiteral("&Ano"), QStringLiteral("&Ne")}));
        EXPECT_EQ(defaultButton, defaultAnswer == TDefaultAnswer::Yes ? QStringLiteral("&Ano") : QStringLiteral("&Ne"));
        EXPECT_TRUE(centred);
        EXPECT_TRUE(modal);
    }
}

TEST(AskConfirmation, LongTextWrapsWithinHalfTheScreenAndEmptyTextStillWorks)
{
    QString longText = QStringLiteral("Opravdu mám smazat databázi ");
    // Adds 60 words of 6 characters to the 28 of the opening, 388 in all, with spaces where the
    // text can wrap.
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
        // The second argument is left out, so Enter returning true also shows that Yes is the
        // default when the caller names none.
        EXPECT_TRUE(AskConfirmation(text));
        EXPECT_EQ(buttons, 2);
        // Leaves 60 pixels beyond half the screen: on a screen 1920 wide the box may take up to
        // 1020.
        EXPECT_LE(width, QGuiApplication::primaryScreen()->geometry().width() / 2 + 60);
        EXPECT_GT(width, 0);
    }
}

