#include "screens/screen_registry.h"

void createActivityScreenModels(const ScreenContext &context)
{
    Q_UNUSED(context);
}
