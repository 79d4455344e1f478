#include "screens/screen_registry.h"

void createChatScreenModels(const ScreenContext &context)
{
    Q_UNUSED(context);
}
