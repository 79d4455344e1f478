#pragma once
// The error types of the system. Every failure carries a message text; what() is the text users
// and logs see.
#include "core/json.h"

#include <QString>
#include <stdexcept>

class VeltrioError : public std::runtime_error
{
public:
    explicit VeltrioError(const QString &text) : std::runtime_error(text.toStdString()), m_text(text) {}
    // The whole text form (what() as QString).
    QString text() const { return m_text; }

private:
    QString m_text;
};

// A failed precondition; its text form is "Bad state: " + message.
class StateError : public VeltrioError
{
public:
    explicit StateError(const QString &message)
        : VeltrioError(QStringLiteral("Bad state: ") + message), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

// An invalid argument; its text form is "Invalid argument(s): " + message.
class ArgumentError : public VeltrioError
{
public:
    explicit ArgumentError(const QString &message)
        : VeltrioError(QStringLiteral("Invalid argument(s): ") + message), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

// Every time limit that runs out.
class TimeoutError : public VeltrioError
{
public:
    explicit TimeoutError(const QString &message) : VeltrioError(message) {}
};

// The one error type of gateway calls. Text form: "GatewayError(" + code + "): " + message.
class GatewayError : public VeltrioError
{
public:
    GatewayError(const QString &code, const QString &message, std::optional<Json> details = std::nullopt)
        : VeltrioError(QStringLiteral("GatewayError(%1): %2").arg(code, message)),
          m_code(code), m_message(message), m_details(std::move(details)) {}
    QString code() const { return m_code; }
    QString message() const { return m_message; }
    // A string-keyed object, or none.
    const std::optional<Json> &details() const { return m_details; }
    // details.reconnectable: whether a new connection makes sense after this error.
    bool reconnectable() const
    {
        if (!m_details || !m_details->is_object())
            return false;
        auto it = m_details->find("reconnectable");
        return it != m_details->end() && it->is_boolean() && it->get<bool>();
    }

private:
    QString m_code;
    QString m_message;
    std::optional<Json> m_details;
};

// The text of any exception: the VeltrioError text, what() for other std exceptions.
QString errorText(const std::exception &e);
QString errorText(std::exception_ptr e);
