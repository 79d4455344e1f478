#include "core/errors.h"

QString errorText(const std::exception &e)
{
    if (auto v = dynamic_cast<const VeltrioError *>(&e))
        return v->text();
    return QString::fromUtf8(e.what());
}

QString errorText(std::exception_ptr e)
{
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return errorText(ex);
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}
