// The program's send and receive status windows: each window model that a sender or
// receiver record makes gets its widget here, a window of its own that shows and hides with
// its model and goes when the model goes (after each call a fresh, hidden one follows).
#pragma once

#include "server/core/logs.h"

#include <memory>

class QWidget;

namespace kv::server {
class TSenderStatus;
class TReceiverStatus;
}  // namespace kv::server

namespace kv::ui {

// `owner` (may be null) keeps the windows that are still on their way out when it goes.
std::unique_ptr<server::StatusView> MakeSendStatusWindow(server::TSenderStatus& model, QWidget* owner);
std::unique_ptr<server::StatusView> MakeReceiveStatusWindow(server::TReceiverStatus& model, QWidget* owner);

}  // namespace kv::ui
