// veltrio-cli chat ...: the native chat from the command line, through the same controller the
// window uses.
#include "cli.h"

#include "app/local_gateway_access.h"
#include "app/mac_gateway_controller.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "core/secure_store.h"
#include "features/gateway/history_merge.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "relay_bridge/credential_store.h"
#include "relay_bridge/gravlo_local_admin.h"

#include <QObject>

namespace {

constexpr Millis kReplyLimit{180000};

// Prints the reply as it grows: the new tail when the text extends what was printed, the whole
// text on a new line when it changed otherwise.
class ReplyPrinter
{
public:
    void show(const QString &text)
    {
        if (text == m_printed)
            return;
        if (text.startsWith(m_printed)) {
            cli::out(text.mid(m_printed.size()));
        } else {
            cli::out(QStringLiteral("\n") + text);
        }
        m_printed = text;
    }
    void finish(const QString &finalText)
    {
        show(finalText);
        cli::out(QStringLiteral("\n"));
    }

private:
    QString m_printed;
};

QCoro::Task<int> chatSend(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("verbose")}, {QStringLiteral("session"), QStringLiteral("url")}});
    if (const auto error = options.error()) {
        cli::err(QStringLiteral("chat send: ") + *error + u'\n');
        co_return 2;
    }
    const QStringList words = options.positional();
    const QString text = words.join(u' ').trimmed();
    if (text.isEmpty()) {
        cli::err(QStringLiteral("chat send: a message text is required\n"));
        co_return 2;
    }
    const bool verbose = options.flag(QStringLiteral("verbose"));
    vlog::setSink([verbose](const QString &line) {
        if (verbose)
            cli::err(line + u'\n');
    });

    Clock &clock = Clock::system();
    KeychainSecureStore secureStore;
    SettingsPreferenceStore prefs;
    DeviceIdentityStore identities(secureStore);
    DeviceAuthStore auths(secureStore);
    ProcessRunner runner(clock);
    GravloLocalAdmin admin(runner, clock);
    RelayBridgeCredentialStore credentials(secureStore);
    ToolLocalGatewayAccess access(admin, credentials);
    MacGatewayController::Options controllerOptions;
    if (auto url = options.value(QStringLiteral("url")))
        controllerOptions.gatewayUrl = *url;
    MacGatewayController controller(identities, auths, access, prefs, clock, controllerOptions);

    co_await controller.connect();
    if (controller.status() != MacGatewayStatus::connected) {
        QString failure = QStringLiteral("could not connect to the gateway");
        for (const auto &line : controller.logs())
            if (line.text.startsWith(QStringLiteral("Connect failed: ")))
                failure = line.text.mid(16);
        cli::err(failure + u'\n');
        controller.dispose();
        co_return 1;
    }
    if (auto session = options.value(QStringLiteral("session")))
        co_await controller.selectSession(*session);

    const qsizetype before = controller.messages().size();
    const qsizetype logsBefore = controller.logs().size();
    ReplyPrinter printer;
    auto reply = [&]() -> std::optional<MobileChatMessage> {
        const auto &list = controller.messages();
        for (qsizetype i = list.size() - 1; i >= std::min(before, list.size()); --i)
            if (list[i].role.toLower() != u"user")
                return list[i];
        return std::nullopt;
    };
    Completer<Done> finished;
    bool sent = false;
    // The connection ended while the message or its reply was on the way: what arrived is all
    // there is. (Events can arrive before sendMessage has returned.)
    bool cutOff = false;
    const auto settle = [&] {
        if (finished.isDone())
            return;
        if (controller.status() != MacGatewayStatus::connected) {
            cutOff = true;
            finished.complete(Done{});
        } else if (sent && !controller.isResponding() && !controller.awaitingResponse()) {
            finished.complete(Done{});
        }
    };
    QObject::connect(&controller, &MacGatewayController::changed, &controller, [&] {
        if (auto r = reply())
            printer.show(history_merge::assistantVisibleText(*r));
        settle();
    });
    co_await controller.sendMessage(text);
    sent = true;
    settle();
    int code = 0;
    try {
        co_await finished.wait(clock, kReplyLimit, QStringLiteral("no reply within 180 s"));
    } catch (const TimeoutError &e) {
        cli::err(QStringLiteral("\n") + e.text() + u'\n');
        code = 1;
    }
    const auto r = reply();
    if (code == 0 && cutOff) {
        if (r)
            printer.finish(history_merge::assistantVisibleText(*r));
        code = 1;
    } else if (code == 0 && r) {
        printer.finish(history_merge::assistantVisibleText(*r));
    }
    for (qsizetype i = logsBefore; i < controller.logs().size(); ++i) {
        const QString &line = controller.logs()[i].text;
        if (line.startsWith(QStringLiteral("chat.send failed: ")) || line.startsWith(QStringLiteral("chat error "))) {
            cli::err(line + u'\n');
            code = 1;
        }
    }
    if (cutOff)
        cli::err(QStringLiteral("connection closed before the reply finished\n"));
    else if (code == 0 && !r) {
        cli::err(QStringLiteral("the gateway sent no reply\n"));
        code = 1;
    }
    controller.dispose();
    co_return code;
}

} // namespace

VELTRIO_CLI_COMMAND({"chat", "send"},
                    "chat send TEXT [--session KEY] [--url URL] [--verbose]   sends a message and prints the streamed reply",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await chatSend(args); });
