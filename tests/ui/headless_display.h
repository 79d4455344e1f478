#pragma once
// Windows drawn without a display: the offscreen platform and the software Qt Quick renderer,
// unless the environment already names others. Call before making the application object.
#include <QtGlobal>

namespace ui_support {

inline void preferHeadlessDisplay()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
}

} // namespace ui_support
