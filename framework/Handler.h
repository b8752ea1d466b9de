#pragma once
// The boundary between Qt and the program's handlers. Qt does not let exceptions pass through its
// own code, so every handler that Qt invokes is wrapped here: an exception escaping the handler ends
// it and is shown in the application's error box, and Qt's event loop goes on.

#include "ErrorBox.h"

#include <QObject>
#include <exception>
#include <utility>

template <typename F>
void RunHandler(F&& handler) noexcept
{
    try {
        std::forward<F>(handler)();
    } catch (const std::exception& e) {
        ShowException(e);
    } catch (...) {
        ShowUnknownException();
    }
}

// connect() for a handler of the program: the slot runs inside RunHandler.
template <typename Sender, typename Signal, typename F>
QMetaObject::Connection ConnectHandler(const Sender* sender, Signal signal, const QObject* context, F handler)
{
    return QObject::connect(sender, signal, context, [handler = std::move(handler)](auto&&...) {
        RunHandler(handler);
    });
}
