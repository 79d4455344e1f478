/*
 * Passes titlebar calls between the two sides as direct function calls: one way runs the installed
 * handler and logs its exceptions, the other updates the back-button state.
 */
#include "app/mac_titlebar_channel.h"

#include "core/log.h"

#include <QMetaType>
#include <QVariantMap>

namespace {
constexpr auto kTag = "[Titlebar] ";
}

void MacTitlebarChannel::invokeApp(const QString &method)
{
    if (!m_appHandler)
        return;
    try {
        m_appHandler(method, QVariant());
    } catch (const std::exception &e) {
        vlog::line(kTag, QString::fromUtf8(e.what()));
    }
}

QVariant MacTitlebarChannel::invokeNative(const QString &method, const QVariant &arguments)
{
    if (method != QLatin1String("setCanNavigateBack"))
        throw MissingPluginError("No implementation for method " + method.toStdString() + " on channel " + kName);
    const bool enabled = enabledArgument(arguments);
    // Signals only a real change, after the field is set, so slots read the new value.
    if (enabled != m_canNavigateBack) {
        m_canNavigateBack = enabled;
        emit canNavigateBackChanged();
    }
    return {};
}

bool MacTitlebarChannel::enabledArgument(const QVariant &arguments)
{
    if (arguments.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariant enabled = arguments.toMap().value(QStringLiteral("enabled"));
    // The type is checked first because toBool() would also accept the number 1.
    return enabled.typeId() == QMetaType::Bool && enabled.toBool();
}
