#pragma once
// Reads a project folder into a WorkspaceProfile and writes a default configuration into it.
#include "workspace/workspace_model.h"

#include <QMap>
#include <qcoro/qcorotask.h>

class GravloWorkspaceLoader
{
public:
    virtual ~GravloWorkspaceLoader() = default;

    // Loads the folder. A missing folder or an unusable workspace.json shows as configStatus
    // `invalid`; errors while listing skill folders or reading the instructions file are thrown.
    // Only regular files inside the folder are read (symbolic links resolved; at most 1 MiB of
    // each): a path the configuration names outside it counts as absent.
    virtual QCoro::Task<WorkspaceProfile> load(QString path);
    // Languages detected from marker files directly in the folder, sorted, without duplicates.
    QCoro::Task<QStringList> inferLanguages(QString path);
    // Writes .gravlo/workspace.json (overwriting) and, when absent, .gravlo/AGENTS.md.
    QCoro::Task<void> createDefaultGravloConfig(QString path);

    // The key/value pairs of a SKILL.md front matter block (flat "key: value" lines only).
    static QMap<QString, QString> parseFrontmatter(const QString &text);
    // The folder's last path segment, trailing "/" ignored.
    static QString workspaceName(const QString &path);
    // folder + "/" + relative without its leading "/" characters.
    static QString join(const QString &folder, const QString &relative);
    static std::vector<WorkspaceLanguageService> languageServicesFor(const QStringList &languages,
                                                                     const WorkspaceConfig &config);
    static QStringList detectLanguages(const QString &folder);
};
