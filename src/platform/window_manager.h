#pragma once
// The window-manager seam: prepares the one main window before it is shown, then shows, focuses,
// hides and destroys it.
#include <QSize>
#include <QString>

class QWindow;

struct WindowOptions
{
    QSize size{880, 660};
    QSize minimumSize{720, 560};
    QString title = QStringLiteral("Veltrio Desktop");
    bool center = true;
};

class WindowManager
{
public:
    virtual ~WindowManager() = default;
    // Applies the options once, before the window is shown: leaves full screen, un-maximises,
    // restores from minimised, sets size, minimum size and title, and centres the window on the
    // screen that holds the mouse pointer.
    virtual void initWindow(const WindowOptions &options) = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    virtual void destroy() = 0;
};

// The Qt implementation over one QWindow (the QML ApplicationWindow).
class QtWindowManager : public WindowManager
{
public:
    explicit QtWindowManager(QWindow *window) : m_window(window) {}
    void initWindow(const WindowOptions &options) override;
    void show() override;
    void focus() override;
    void hide() override;
    void destroy() override;

private:
    QWindow *m_window;
};
