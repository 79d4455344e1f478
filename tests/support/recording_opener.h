#pragma once
// A browser opener that keeps the links it is asked to open instead of starting a browser.
#include "platform/url_opener.h"

#include <QStringList>

namespace testing_support {

class RecordingOpener : public UrlOpener
{
public:
    QStringList opened;
    QCoro::Task<OpenResult> open(QString url) override
    {
        opened << url;
        co_return OpenResult{};
    }
};

} // namespace testing_support
