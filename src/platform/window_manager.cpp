/*
 * Applies the window operations to one QWindow it does not own; without a window they do nothing,
 * except that destroy() still quits.
 */
#include "platform/window_manager.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

void QtWindowManager::initWindow(const WindowOptions &options)
{
    if (!m_window)
        return;
    // Reset first, so that the size and position below apply to a normal window.
    m_window->setWindowStates(Qt::WindowNoState);
    m_window->setMinimumSize(options.minimumSize);
    m_window->resize(options.size);
    m_window->setTitle(options.title);
    if (options.center) {
        // Null when the pointer is on no screen.
        QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            m_window->setScreen(screen);
            // For an area of 1920x1080 at 0,0 the centre is (959, 539); the default 880x660 window
            // goes to (519, 209).
            m_window->setPosition(area.center() - QPoint(options.size.width() / 2, options.size.height() / 2));
        }
    }
}

void QtWindowManager::show()
{
    if (m_window)
        m_window->show();
}

void QtWindowManager::focus()
{
    if (m_window) {
        m_window->raise();
        m_window->requestActivate();
    }
}

void QtWindowManager::hide()
{
    if (m_window)
        m_window->hide();
}

void QtWindowManager::destroy()
{
    if (m_window)
        m_window->close();
    QGuiApplication::quit();
}
