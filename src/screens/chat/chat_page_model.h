#pragma once
// The chat page's view model (`Screens.chat`): the top bar (title, workspace, rename, reconnect,
// start local AI), the child-session strip, the transcript, the approval rail and the composer with
// its attachments. It decides; the page lays out. It follows the chat controller, the controller
// screen's hub status, the workspace service and the language.
#include "app/mac_chat_attachment.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_control_status.h"
#include "app/mac_strings.h"
#include "core/clock.h"
#include "screens/chat/chat_attachments_model.h"
#include "screens/chat/screenshot_tool.h"
#include "screens/chat/transcript_model.h"
#include "screens/screen_texts.h"
#include "screens/user_error.h"

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantList>
#include <memory>

class MacControllerScreen;
class MacGatewayController;
class MacI18n;
class QMimeData;
class WorkspaceService;

namespace chat_page {
// The page's own texts, {key, English, Chinese}.
const QList<ScreenText> &texts();

// Why the composer still holds a message, or what it waits for.
enum class ComposerNote {
    none,
    // Return came while the chat was not connected: the message goes once it is.
    waitingForConnection,
    // The wait for the connection ended without one.
    connectionTimedOut,
    // The message came back because the chat was not connected when it was to go.
    notConnected,
    // Return came while a reply was still on its way.
    replyInProgress,
    // Return came while attachments were still being read.
    attachmentsLoading,
};
// What the composer sees of the chat when Return comes.
struct ComposerState
{
    bool busy = false;
    bool loadingAttachments = false;
    bool connected = false;
    bool connecting = false;
};
// What Return does with a message that has text or attachments: none sends it now,
// waitingForConnection keeps it until the chat is connected, any other note keeps it in the
// composer and says why.
ComposerNote returnOutcome(const ComposerState &state);
// The note, or none once what it says no longer holds (the reply ended, the attachments are ready,
// the chat is connected). The wait for a connection ends only with its own outcome.
ComposerNote noteStillTrue(ComposerNote note, const ComposerState &state);
// The sentence the composer shows for the note, in the language.
QString composerNoteText(ComposerNote note, MacLanguage language);
// A send or reply failure as the chat page says it: what went wrong (and, for a failure of a known
// kind, what it means) in the language; the gateway's own words, without protocol text, log
// prefixes or request ids, are the detail.
UserError replyErrorText(const MacGatewayController::ReplyError &error, MacLanguage language);
} // namespace chat_page

class ChatPageModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *texts READ texts CONSTANT)
    Q_PROPERTY(TranscriptModel *transcript READ transcript CONSTANT)
    Q_PROPERTY(ChatAttachmentsModel *attachments READ attachments CONSTANT)
    // Follows the tool: the desktop's screenshot service is found on the bus after the page starts.
    Q_PROPERTY(bool screenshotAvailable READ screenshotAvailable NOTIFY screenshotAvailableChanged)
    // "Menlo" where it is installed, else the system's fixed-pitch face.
    Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)

    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(QString workspaceLabel READ workspaceLabel NOTIFY stateChanged)
    Q_PROPERTY(bool hasWorkspace READ hasWorkspace NOTIFY stateChanged)
    Q_PROPERTY(bool canRename READ canRename NOTIFY stateChanged)
    Q_PROPERTY(bool showReconnect READ showReconnect NOTIFY stateChanged)
    Q_PROPERTY(bool showStartLocalAi READ showStartLocalAi NOTIFY stateChanged)
    Q_PROPERTY(QString connectionNote READ connectionNote NOTIFY stateChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY stateChanged)
    // A message waits for the chat to connect: the composer holds it, read-only, until it goes.
    Q_PROPERTY(bool waitingToSend READ waitingToSend NOTIFY stateChanged)
    // Why the composer still holds its message, or what it waits for; empty when nothing.
    Q_PROPERTY(QString composerNote READ composerNote NOTIFY stateChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY stateChanged)
    // The last send or reply failure in words for people, in the shown language, with the
    // gateway's reason; connection trouble shows in the top bar instead.
    Q_PROPERTY(QString replyError READ replyError NOTIFY stateChanged)
    // What the gateway said about that failure, for the page's "Details"; empty when nothing more.
    Q_PROPERTY(QString replyErrorDetail READ replyErrorDetail NOTIFY stateChanged)
    Q_PROPERTY(QVariantList childSessions READ childSessions NOTIFY childSessionsChanged)
    Q_PROPERTY(QVariantList approvals READ approvals NOTIFY approvalsChanged)
    Q_PROPERTY(bool hasAttachments READ hasAttachments NOTIFY stateChanged)
    Q_PROPERTY(bool loadingAttachments READ loadingAttachments NOTIFY stateChanged)
    Q_PROPERTY(QString attachmentError READ attachmentError NOTIFY stateChanged)
    Q_PROPERTY(bool dragging READ dragging WRITE setDragging NOTIFY stateChanged)
    Q_PROPERTY(bool showTray READ showTray NOTIFY stateChanged)

public:
    static constexpr Millis kSendDelay{120};

    struct Parts
    {
        MacGatewayController *gateway = nullptr;
        // May be null (tests): then the hub status is set with setHubStatus and the actions that
        // need the shell do nothing.
        MacControllerScreen *controller = nullptr;
        WorkspaceService *workspace = nullptr;
        MacI18n *i18n = nullptr;
        Clock *clock = nullptr;
        // None: the platform's tool (hidden where there is none).
        std::shared_ptr<ScreenshotTool> screenshots;
        // Where screenshots and pasted images are written; the system's temporary directory when
        // empty.
        QString tempDir;
    };

    explicit ChatPageModel(Parts parts, QObject *parent = nullptr);
    ~ChatPageModel() override;

    QObject *texts() const { return m_texts; }
    TranscriptModel *transcript() const { return m_transcript; }
    ChatAttachmentsModel *attachments() const { return m_attachmentsModel; }
    bool screenshotAvailable() const;
    static QString monoFamily();

    QString title() const { return m_state.title; }
    QString workspaceLabel() const { return m_state.workspaceLabel; }
    bool hasWorkspace() const { return m_state.hasWorkspace; }
    bool canRename() const { return m_state.canRename; }
    bool showReconnect() const { return m_state.showReconnect; }
    bool showStartLocalAi() const { return m_state.showStartLocalAi; }
    QString connectionNote() const { return m_state.connectionNote; }
    bool connected() const { return m_state.connected; }
    bool busy() const { return m_state.busy; }
    bool canSend() const { return m_state.canSend; }
    bool waitingToSend() const { return m_state.waitingToSend; }
    QString composerNote() const { return m_state.composerNote; }
    QString lastError() const { return m_state.lastError; }
    QString replyError() const;
    QString replyErrorDetail() const;
    QVariantList childSessions() const { return m_state.childSessions; }
    QVariantList approvals() const { return m_state.approvals; }
    bool hasAttachments() const { return m_state.hasAttachments; }
    bool loadingAttachments() const { return m_state.loadingAttachments; }
    QString attachmentError() const { return m_state.attachmentError; }
    bool dragging() const { return m_dragging; }
    void setDragging(bool dragging);
    bool showTray() const { return m_state.hasAttachments || !m_state.attachmentError.isEmpty() || m_dragging; }
    const QList<MacChatAttachment> &composerAttachments() const { return m_composer.attachments(); }

    // Without a controller screen: the hub status the page reads (gateway online, checking).
    void setHubStatus(const MacControlStatus &status);

    // --- Actions ---
    // Sends the composer's text and attachments. Yields true when the message goes (the page then
    // clears its text field). False when there is nothing to send, and when the message stays in the
    // composer: while a reply is in progress or attachments load (the composer note says so), and
    // while the chat is not connected, when the message waits for the connection and goes once it
    // comes (composerSent() tells the page to clear its field then), or stays with a note when it
    // does not come in time.
    Q_INVOKABLE bool send(const QString &text);
    // Stops a reply in progress, or the wait of a message for the connection.
    Q_INVOKABLE void stop();
    // Esc in the composer: stops a reply in progress or a message's wait (the stop button's path);
    // yields whether it did.
    Q_INVOKABLE bool handleEscape();
    Q_INVOKABLE void reconnect();
    Q_INVOKABLE void startLocalAi();
    Q_INVOKABLE void openWorkspaces();
    Q_INVOKABLE void newChat();
    // The rename dialog's result: blank or unchanged does nothing; a failure emits renameFailed().
    Q_INVOKABLE void renameSession(const QString &label);
    Q_INVOKABLE void resolveApproval(const QString &id, const QString &decision);
    // Files, folders and images from the pickers, a drop or a paste (file URLs or paths), in order.
    Q_INVOKABLE void addAttachmentUrls(const QVariantList &urls);
    Q_INVOKABLE void addAttachmentPaths(const QStringList &paths);
    Q_INVOKABLE void removeAttachment(const QString &id);
    Q_INVOKABLE void captureScreenshot();
    // A picker failed: the error line reads "<action>: <error>".
    Q_INVOKABLE void reportPickerError(const QString &action, const QString &error);
    // Ctrl+V in the composer: an image on the clipboard is attached (written to a temporary file
    // that goes once the message is sent or the chip removed), copied files are attached. Yields
    // false when the clipboard holds neither (the text field pastes text itself).
    Q_INVOKABLE bool pasteFromClipboard();
    bool pasteMimeData(const QMimeData *mime);
    Q_INVOKABLE void copyText(const QString &text);
    // `text` broken into two even lines at most `maxWidth` wide in `font` (see even_lines.h).
    Q_INVOKABLE QString evenLines(const QString &text, const QFont &font, qreal maxWidth) const;
    // Shows `markdown` in a transcript text field, in the transcript's look (line heights, code,
    // tables). The field's `text` is not set: that would lay the text out as it is parsed.
    Q_INVOKABLE void showMarkdown(QObject *textEdit, const QString &markdown);
    // The prepared prompt of the skills page, or the text of a message that did not go, once
    // (empty when none).
    Q_INVOKABLE QString takePendingPrompt();
    // The page shows (after its first frame): connects when there is no open session.
    Q_INVOKABLE void pageShown();
    // The page was left: what its composer held and had not sent (attachments, their error line, the
    // text of a message that did not go) is dropped, also when a send still on its way fails later.
    Q_INVOKABLE void pageLeft();

    // Temporary files of pasted images still waiting to be sent.
    const QSet<QString> &temporaryFiles() const { return m_tempFiles; }

signals:
    // Any of the scalar properties changed (emitted only when one did).
    void stateChanged();
    void childSessionsChanged();
    void approvalsChanged();
    // A prepared prompt is waiting (takePendingPrompt yields it).
    void pendingPromptReady();
    // The message that waited for the connection has gone: the page clears its text field.
    void composerSent();
    void renameFailed();
    void screenshotAvailableChanged();

private:
    struct State
    {
        QString title;
        QString workspaceLabel;
        bool hasWorkspace = false;
        bool canRename = false;
        bool showReconnect = false;
        bool showStartLocalAi = false;
        QString connectionNote;
        bool connected = false;
        bool busy = false;
        bool canSend = false;
        bool waitingToSend = false;
        QString composerNote;
        QString lastError;
        MacGatewayController::ReplyError replyError;
        // The texts above that are worded here follow it.
        MacLanguage language = MacLanguage::en;
        bool hasAttachments = false;
        bool loadingAttachments = false;
        QString attachmentError;
        QVariantList childSessions;
        QVariantList approvals;
    };
    void refresh();
    void onGatewayChanged();
    State computeState() const;
    MacControlStatus hubStatus() const;
    MacLanguage language() const;
    QString tempDir() const;
    void removeTemporaryFile(const QString &path);
    chat_page::ComposerState composerState() const;
    // Hands the text and the composer's attachments to the controller (after the input method's pause).
    void dispatch(const QString &text);
    QCoro::Task<void> sendLater(QString text, QList<MacChatAttachment> attachments, QStringList temporary);
    QCoro::Task<void> sendWhenConnected(QString text, quint64 ticket);
    // Ends a message's wait for the connection; the message stays in the composer.
    void cancelWaiting();
    QCoro::Task<void> captureScreenshotTask();
    QCoro::Task<void> renameTask(QString key, QString label);
    QCoro::Task<void> answerTask(QCoro::Task<void> answering, QString id);

    Parts m_parts;
    QPointer<MacGatewayController> m_gateway;
    // Approval requests whose answer is on its way.
    QSet<QString> m_answering;
    QPointer<MacControllerScreen> m_controller;
    QPointer<WorkspaceService> m_workspace;
    Clock &m_clock;
    std::shared_ptr<ScreenshotTool> m_screenshots;
    std::unique_ptr<ProcessRunner> m_runner;
    ScreenTexts *m_texts = nullptr;
    TranscriptModel *m_transcript = nullptr;
    ChatAttachmentsModel *m_attachmentsModel = nullptr;
    MacChatComposerAttachments m_composer;
    State m_state;
    MacControlStatus m_hubStatus;
    bool m_dragging = false;
    bool m_capturing = false;
    std::optional<QString> m_pageError;
    QSet<QString> m_tempFiles;
    // The text of a message that did not go, until the composer takes it back.
    QString m_returnedText;
    bool m_connectAsked = false;
    // Counts the times the page was left; a send begun before then gives nothing back.
    quint64 m_pageVisit = 0;
    chat_page::ComposerNote m_note = chat_page::ComposerNote::none;
    // Names the current wait for the connection; a wait that was cancelled or replaced sends nothing.
    quint64 m_waitTicket = 0;
};
