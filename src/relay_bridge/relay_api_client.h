#pragma once
// The relay server's account API: sign-in and registration, Google sign-in by device flow, bridge
// self-registration, the web handoff link, managed models and provider tokens, and attachment
// uploads through signed URLs.
//
// A short-lived value: create one per task with the relay base URL. It keeps no session state; the
// session token is passed to each call that needs it. Failures are thrown: StateError for relay
// answers that do not fit ("Relay HTTP 401: ...", "Relay did not return a session token", ...),
// VeltrioError for JSON decoding and network errors, TimeoutError for time limits.
#include "core/clock.h"
#include "core/json.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

struct RelayLoginResult
{
    QString token;
    QString username;
};

struct RelayHandoffResult
{
    QString url;
};

struct RelaySelfRegisterResult
{
    QString tunnelId;
    QString bridgeToken;
    QString relayWsUrl;
    QString label;
};

struct RelayOAuthDeviceFlow
{
    QString id;
    QString authUrl;
    qint64 expiresAtMs = 0;
    qint64 pollIntervalMs = 1200;
};

struct RelayOAuthDeviceStatus
{
    QString status;
    std::optional<QString> token;
    std::optional<QString> username;
    std::optional<QString> error;

    bool isComplete() const { return status == QLatin1String("complete") && token && !token->isEmpty(); }
};

struct RelayManagedProviderToken
{
    QString token;
};

struct RelayManagedModelDefaults
{
    QString providerId;
    QString baseUrl;
    QString textModel;
    QString imageModel;
    QList<Json> models;
};

struct RelayAttachmentUploadTicket
{
    QString provider;
    QString objectKey;
    QString uploadUrl;
    QMap<QString, QString> uploadHeaders;
    QString readUrl;
};

class RelayBridgeApiClient
{
public:
    static constexpr Millis kRequestTimeout{15000};
    static constexpr Millis kUploadTimeout{45000};

    explicit RelayBridgeApiClient(QString baseUrl, Clock &clock = Clock::system());

    // The base URL without trailing slashes.
    const QString &baseUrl() const { return m_baseUrl; }

    QCoro::Task<RelayLoginResult> login(QString password, QString identifier) const;
    QCoro::Task<RelayLoginResult> registerAccount(QString password, QString identifier) const;
    QCoro::Task<RelayHandoffResult> createHandoff(QString sessionToken) const;
    QCoro::Task<RelayOAuthDeviceFlow> startOAuthDeviceFlow() const;
    QCoro::Task<RelayOAuthDeviceStatus> oauthDeviceStatus(QString flowId) const;
    QCoro::Task<RelaySelfRegisterResult> selfRegister(QString label, QString gravloToken, QString sessionToken,
                                                      std::optional<QString> tunnelId = std::nullopt) const;
    QCoro::Task<RelayManagedProviderToken> issueManagedProviderToken(QString label, QString sessionToken, QString tunnelId) const;
    QCoro::Task<RelayManagedModelDefaults> getManagedModelDefaults(QString sessionToken) const;
    QCoro::Task<RelayAttachmentUploadTicket> createAttachmentUploadTicket(QString mimeType, QString name, QString sessionToken,
                                                                          qint64 sizeBytes) const;
    QCoro::Task<void> uploadToSignedUrl(QByteArray bytes, RelayAttachmentUploadTicket ticket) const;

private:
    // One JSON call: GET or POST to base URL + path; yields the answer object.
    QCoro::Task<Json> json(QByteArray method, QString path, std::optional<QString> bearerToken,
                           std::optional<Json> body) const;
    QCoro::Task<RelayLoginResult> authenticate(QString path, QString password, QString identifier) const;

    QString m_baseUrl;
    Clock *m_clock;
};
