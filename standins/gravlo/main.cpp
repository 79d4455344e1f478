// gravlo: the stand-in gateway daemon and its administration tool.
#include "gravlo/gravlo_cli.h"

#include <QCoreApplication>
#include <sodium.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gravlo"));
    if (sodium_init() < 0)
        return 1;
    return standin::runTool(app.arguments().mid(1));
}
