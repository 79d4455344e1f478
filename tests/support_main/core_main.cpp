// Test entry for non-UI tests: a Qt core application provides the event loop.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The network access manager the tests left to the application object goes while the event
    // loop still runs. Gone with the application object instead, its connection thread sometimes
    // ended before it had deleted what it held, and the leak check of the sanitizer build reported
    // that as leaked.
    for (QObject *child : app.findChildren<QObject *>(Qt::FindDirectChildrenOnly))
        if (child->inherits("QNetworkAccessManager"))
            delete child;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return result;
}
