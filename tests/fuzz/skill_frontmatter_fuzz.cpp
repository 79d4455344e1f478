// The front matter block of a skill's SKILL.md ("---", flat "key: value" lines, "---").
//
// Input: the file's text.
//
// Invariants: keys are non-empty, trimmed and hold no ":"; values are non-empty and single-line;
// the pairs written back as a front matter block (values quoted) read back the same.
#include "fuzz_support.h"

#include "workspace/gravlo_workspace_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QMap<QString, QString> pairs = GravloWorkspaceLoader::parseFrontmatter(text);
    if (!text.startsWith(QStringLiteral("---")))
        FUZZ_CHECK(pairs.isEmpty(), QStringLiteral("front matter without the opening line"));

    QStringList lines;
    for (auto it = pairs.cbegin(); it != pairs.cend(); ++it) {
        const QString &key = it.key();
        const QString &value = it.value();
        FUZZ_CHECK(!key.isEmpty() && key == key.trimmed() && !key.contains(u':') && !key.contains(u'\n'),
                   QStringLiteral("key '%1'").arg(key));
        FUZZ_CHECK(!value.isEmpty() && !value.contains(u'\n'), QStringLiteral("value '%1'").arg(value));
        // Indented: a key may itself start with "---", which at the start of a line ends the block.
        lines << u' ' + key + QStringLiteral(": \"") + value + u'"';
    }
    if (pairs.isEmpty())
        return 0;
    const QString written = QStringLiteral("---\n") + lines.join(u'\n') + QStringLiteral("\n---\nBody\n");
    const QMap<QString, QString> again = GravloWorkspaceLoader::parseFrontmatter(written);
    FUZZ_CHECK(again == pairs, QStringLiteral("front matter changed when written: ") + written.left(300));
    return 0;
}
