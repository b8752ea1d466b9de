#include "AskConfirmation.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>

bool AskConfirmation(const QString& question, TDefaultAnswer defaultAnswer)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Potvrzení"), question);
    box.setObjectName(QStringLiteral("AskConfirmation"));
    box.setTextFormat(Qt::PlainText);
    // Both buttons share one role so that every platform's button order keeps "Ano" on the left.
    QPushButton* yes = box.addButton(QStringLiteral("&Ano"), QMessageBox::ActionRole);
    QPushButton* no = box.addButton(QStringLiteral("&Ne"), QMessageBox::ActionRole);
    box.setDefaultButton(defaultAnswer == TDefaultAnswer::Yes ? yes : no);
    box.setEscapeButton(no);  // Esc and the close box answer no
    if (auto* buttons = box.findChild<QDialogButtonBox*>())
        buttons->setCenterButtons(true);
    box.exec();
    return box.clickedButton() == yes;
}
