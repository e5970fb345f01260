#pragma once

class QCoreApplication;

namespace ui_locale {

// Loads Qt's own Korean texts (the standard buttons of message boxes and dialogs: "예", "아니요",
// "확인", …) from the Qt installation or from translations/ beside the executable. Without them Qt
// shows its English texts; nothing else changes.
bool install_qt_translation(QCoreApplication& app);

} // namespace ui_locale
