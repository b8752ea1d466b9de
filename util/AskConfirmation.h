#pragma once

#include <QString>

// Which button Enter chooses while the box is open.
enum class TDefaultAnswer { Yes, No };

// Puts a yes/no question to the user in a modal box; true exactly when the answer is yes. Esc and
// the box's close button answer no; Enter chooses `defaultAnswer`.
bool AskConfirmation(const QString& question, TDefaultAnswer defaultAnswer = TDefaultAnswer::Yes);
