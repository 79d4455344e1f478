#include "screens/screen_registry.h"

void createHomeScreenModels(const ScreenContext &context)
{
    Q_UNUSED(context);
}
