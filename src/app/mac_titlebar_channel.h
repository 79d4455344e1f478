#pragma once
// The titlebar's method channel "veltrio/mac_titlebar", in process: the window's top bar (the
// native side) and the controller screen (the app side) call each other's methods by name with one
// argument. The native side's back button follows `setCanNavigateBack`; the forward button is never
// enabled.
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <stdexcept>

// "Unknown mac titlebar method " + name, and the like: a method nobody on that side implements.
class MissingPluginError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class MacTitlebarChannel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canNavigateBack READ canNavigateBack NOTIFY canNavigateBackChanged)
    Q_PROPERTY(bool canNavigateForward READ canNavigateForward CONSTANT)

public:
    static constexpr auto kName = "veltrio/mac_titlebar";
    // Answers a call; throws MissingPluginError for a method it does not know.
    using Handler = std::function<QVariant(const QString &method, const QVariant &arguments)>;

    explicit MacTitlebarChannel(QObject *parent = nullptr) : QObject(parent) {}

    // App side: installed at start-up, removed at dispose. Without one, native calls do nothing.
    void setAppHandler(Handler handler) { m_appHandler = std::move(handler); }
    void clearAppHandler() { m_appHandler = nullptr; }
    bool hasAppHandler() const { return static_cast<bool>(m_appHandler); }

    // Native -> app ("toggleSidebar", "navigateBack", "navigateForward"); the top bar's buttons call
    // this. Expects no answer; an unknown method is logged and dropped.
    Q_INVOKABLE void invokeApp(const QString &method);

    // App -> native. "setCanNavigateBack" takes a map with `enabled`; a missing key, a non-map
    // argument or a non-bool value counts as false. Any other method throws MissingPluginError
    // (the channel's not-implemented reply).
    QVariant invokeNative(const QString &method, const QVariant &arguments);

    bool canNavigateBack() const { return m_canNavigateBack; }
    bool canNavigateForward() const { return false; }

    // The argument rule of `setCanNavigateBack`.
    static bool enabledArgument(const QVariant &arguments);

signals:
    void canNavigateBackChanged();

private:
    Handler m_appHandler;
    bool m_canNavigateBack = false;
};
