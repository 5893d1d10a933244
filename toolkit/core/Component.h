#pragma once
// Event types shared by the components: an event is a callable that may be empty; the
// component tests it before each call and passes itself as Sender.

#include <functional>

class QObject;

using TNotifyEvent = std::function<void(QObject* Sender)>;
