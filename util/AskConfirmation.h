#pragma once

#include <QString>

// Puts a yes/no question to the user in a modal box; true exactly when the answer is yes.
bool AskConfirmation(const QString& question);
