#pragma once
// Frames on the bridge's one connection to the relay. Every frame is one WebSocket text message
// holding one JSON object; the relay multiplexes remote clients over it by an opaque client id.
//
//   announce      bridge -> relay   type, label, platform, version[, bridgeOwnerId, bridgeInstanceId]
//   open          relay -> bridge   type, id
//   data          both              type, id, data (the gateway frame as JSON *text*)
//   close         both              type, id[, reason (bridge -> relay: why the bridge ended the client)]
//   bridge.hello  relay -> bridge   type, bridgeEpoch, recoveryTimeoutMs (informational)
//
// Parsing never fails: anything that is not a client frame yields nothing.
#include "core/json.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <variant>

// The bridge protocol version sent in the announce frame.
inline constexpr auto kBridgeProtocolVersion = "0.1.0";

// What the announce frame names as the platform: "macos" on macOS, elsewhere the running system's
// kernel name in lower case ("linux").
QString bridgePlatform();

// The JSON text of the announce frame. Absent or empty ids are left out.
QString bridgeAnnounceFrame(const std::optional<QString> &bridgeInstanceId, const std::optional<QString> &bridgeOwnerId,
                            const QString &label, const QString &platform);
QString bridgeAnnounceFrame(const std::optional<QString> &bridgeInstanceId, const std::optional<QString> &bridgeOwnerId,
                            const QString &label);

class BridgeOpenFrame;
class BridgeDataFrame;
class BridgeCloseFrame;
using ParsedBridgeFrame = std::variant<BridgeOpenFrame, BridgeDataFrame, BridgeCloseFrame>;

// A frame about one remote client.
class BridgeFrame
{
public:
    explicit BridgeFrame(QString id) : m_id(std::move(id)) {}
    virtual ~BridgeFrame() = default;
    const QString &id() const { return m_id; }
    virtual QString toJsonString() const = 0;

    // A received text message as a client frame, or none.
    static std::optional<ParsedBridgeFrame> parse(const QString &text);
    // A binary message is never a frame.
    static std::optional<ParsedBridgeFrame> parse(const QByteArray &binary);

protected:
    BridgeFrame(const BridgeFrame &) = default;
    BridgeFrame &operator=(const BridgeFrame &) = default;

private:
    QString m_id;
};

class BridgeOpenFrame : public BridgeFrame
{
public:
    using BridgeFrame::BridgeFrame;
    BridgeOpenFrame(const BridgeOpenFrame &) = default;
    BridgeOpenFrame &operator=(const BridgeOpenFrame &) = default;
    // Only the relay sends it; the bridge never does (tests play the relay with it).
    QString toJsonString() const override;
};

class BridgeDataFrame : public BridgeFrame
{
public:
    BridgeDataFrame(QString id, QString data) : BridgeFrame(std::move(id)), m_data(std::move(data)) {}
    BridgeDataFrame(const BridgeDataFrame &) = default;
    BridgeDataFrame &operator=(const BridgeDataFrame &) = default;
    const QString &data() const { return m_data; }
    QString toJsonString() const override;

private:
    QString m_data;
};

class BridgeCloseFrame : public BridgeFrame
{
public:
    explicit BridgeCloseFrame(QString id, QString reason = {}) : BridgeFrame(std::move(id)), m_reason(std::move(reason)) {}
    BridgeCloseFrame(const BridgeCloseFrame &) = default;
    BridgeCloseFrame &operator=(const BridgeCloseFrame &) = default;
    // Why the bridge ended the client; empty when the local gateway simply closed. Sent only when set.
    const QString &reason() const { return m_reason; }
    QString toJsonString() const override;

private:
    QString m_reason;
};

// The relay's hello control frame. Each value as received; null when absent.
struct BridgeHello
{
    Json bridgeEpoch;
    Json recoveryTimeoutMs;

    // A text message whose JSON object has type "bridge.hello", or none.
    static std::optional<BridgeHello> parse(const QString &text);
    // "relay bridge hello epoch=<epoch> recoveryTimeoutMs=<ms>", "null" for an absent value.
    QString logLine() const;
};

// The relay URL with bridgeOwnerId and bridgeInstanceId query parameters (each only when non-empty),
// replacing parameters of the same name and keeping every other part of the URL as it was.
QString relayUrlWithIdentity(const QString &relayUrl, const std::optional<QString> &bridgeOwnerId,
                             const std::optional<QString> &bridgeInstanceId);
