/*
 * Moves start-up between running, failed and finished; once an error is recorded, finishStartup()
 * does nothing until resetStartup() clears it.
 */
#include "app/app_root.h"

void AppRoot::failStartup(const QString &error)
{
    m_booting = true;
    m_startupError = error.isEmpty() ? QStringLiteral("Unknown error") : error;
    emit changed();
}

void AppRoot::finishStartup()
{
    if (!m_startupError.isEmpty())
        return;
    m_booting = false;
    emit changed();
}

void AppRoot::resetStartup()
{
    m_booting = true;
    m_startupError.clear();
    emit changed();
}
